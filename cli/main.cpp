// dlmx: the Moisture Meter Programmer's command-line companion. It scans for meters, backs a
// meter's record up and restores it (with a read-back to verify), uploads data files and
// checks them, through the same link worker as the window.
#include "argumentvalues.h"
#include "commands.h"
#include "exitcode.h"
#ifdef MMP_HISTORY_KEPT
#include "dlmxhistory.h"
#include "historycommands.h"
#endif
#include "files/fileio.h"
#include "files/textcodec.h"
#include "platform/socket/socketstack.h"
#include "platform/systemstack.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef MMP_VERSION
#define MMP_VERSION "0"
#endif

namespace {

using namespace mmp;

struct MeterArguments
{
    std::string address;
    std::string via;
    double searchSeconds = 20.0;
    double inquirySeconds = 3.84;
    std::string pin; // empty: not given (an empty PIN is refused)
    bool confirm = false;
    bool repair = false;
};

// The kernel's full inquiry is 8 units of 1.28 s; the names of the devices that do not send them
// with their inquiry answer are asked for one by one after it. Two units more leave time for a
// few name requests.
constexpr double kScanSeconds = 10 * 1.28;

std::chrono::milliseconds Milliseconds(double seconds)
{
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

const CLI::Validator kAddress(
    [](const std::string& text) {
        return BluetoothAddress::Parse(text) ? std::string()
                                             : "not a Bluetooth address like 5C:F3:70:01:02:03";
    },
    "");

// A legacy PIN is 1 to 16 characters. The message never repeats what was given: it is a secret.
const CLI::Validator kPin(
    [](const std::string& text) {
        return !text.empty() && text.size() <= 16 ? std::string()
                                                  : "a PIN has 1 to 16 characters, like 0000";
    },
    "");

// A number of seconds above zero and at most a day: longer would overflow the milliseconds it
// becomes. CLI11's own range check would name the largest double in full as the upper bound.
// Unnamed: the help shows the option's own type name only.
constexpr double kMostSeconds = 86'400;
const CLI::Validator kPositive(
    [](const std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !(value > 0 && value <= kMostSeconds)) {
            return "wanted a number of seconds greater than 0 and at most 86400, not " + text;
        }
        return {};
    },
    "");

const CLI::Validator kCodePage(
    [](const std::string& text) {
        return ParseCodePage(text) ? std::string()
                                   : "not a code page that can be converted here, like 1251";
    },
    "");

#ifdef _WIN32
constexpr const char* kDefaultHistory =
    "%LOCALAPPDATA%\\moisture-meter-programmer\\history.sqlite3 (or under XDG_DATA_HOME when it "
    "is an absolute path)";
#else
constexpr const char* kDefaultHistory = "$XDG_DATA_HOME/moisture-meter-programmer/history.sqlite3";
#endif

// What the search and the doctor do depends on the platform's stack: BlueZ's radios discover
// all at once for as long as asked; Windows' search runs one inquiry per radio in turn, of a
// length in units of 1.28 s.
#ifdef _WIN32
constexpr const char* kScanHelp =
    "one inquiry on each radio in turn, then one line per meter found: "
    "ADDRESS<TAB>RADIO<TAB>NAME, in Windows' order, each meter once (also the meters Windows "
    "remembers, switched on or not)";
constexpr const char* kScanSecondsHelp =
    "how long the inquiry lasts, in units of 1.28 s (rounded to the nearest, 1 to 48 units: "
    "1.28 s to 61.44 s); the default of 10 units leaves time for the name requests after it, "
    "which a meter without extended inquiry response needs to be known by name";
constexpr const char* kInquirySecondsHelp =
    "how long each round's inquiry lasts, in units of 1.28 s (rounded to the nearest, 1 to 48 "
    "units: 1.28 s to 61.44 s); a meter paired before is tried first, without an inquiry";
constexpr const char* kDoctorHelp =
    "what stands between this PC and a meter, one line per check with OK or the problem and its "
    "remedy: Windows' Bluetooth library bthprops.cpl (loaded from the system folder only) and its "
    "entry points for the search and for pairing, each Bluetooth radio, the service history and "
    "the spools that wait for another one (exit 0 all well, 3 no radio, 1 a problem found)";
#else
constexpr const char* kScanHelp = "one inquiry on every powered radio at once, then one line per "
                                  "meter found: ADDRESS<TAB>RADIO<TAB>NAME, in BlueZ's order";
constexpr const char* kScanSecondsHelp =
    "how long the inquiry lasts, on every powered radio at once; the default covers a radio's "
    "full inquiry (10.24 s) and the name requests after it, which a meter without extended "
    "inquiry response needs to be known by name";
constexpr const char* kInquirySecondsHelp =
    "how long each round of the search lasts: the radios discover for the whole search, and the "
    "meter is looked for as names arrive and after each round";
constexpr const char* kDoctorHelp =
    "what stands between this PC and a meter, one line per check with OK or the problem and its "
    "remedy: the Bluetooth service, each radio with its power and rfkill switch, whether the "
    "Serial Port profile and a pairing agent can be registered now, the meters remembered with "
    "their pairing, the service history and the spools that wait for another one (exit 0 all "
    "well, 3 no radio, 1 a problem found)";
#endif

const CLI::Validator kVia([](const std::string& text) { return SocketEndpoint::Problem(text); },
                          "");

// A number typed in decimal digits within least..most, handed on to CLI11 in its plain decimal
// form: CLI11 itself reads numbers as C does, 022 as 18 and 0x1234 as 4660.
CLI::Validator DecimalIn(const char* what, std::int64_t least, std::int64_t most)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const std::optional<std::int64_t> value = ParseDecimal(text, least, most);
            if (!value) {
                return std::string("wanted ") + what + " in decimal digits, " +
                       std::to_string(least) + " to " + std::to_string(most) + ", not '" + text +
                       "'";
            }
            text = std::to_string(*value);
            return {};
        },
        "");
}

const CLI::Validator kUtcTime(
    [](const std::string& text) -> std::string {
        return ParseUtcTime(text) ? std::string()
                                  : "wanted a date in UTC like 2026-12-01, or a time like "
                                    "2026-12-01T08:30:00Z, not '" +
                                        text + "'";
    },
    "");

// The length of a search's round (of scan's one round); --via has no radios to wait for.
StackFactory MakeStackFactory(const std::string& via, double inquirySeconds)
{
    if (!via.empty()) {
        return [endpoint = *SocketEndpoint::Parse(via)] {
            return std::make_unique<SocketStack>(endpoint);
        };
    }
    return [inquirySeconds] {
        SystemStackOptions options;
        options.inquiry = Milliseconds(inquirySeconds);
        return CreateSystemStack(options);
    };
}

void AddViaOption(CLI::App& command, std::string& via)
{
    command
        .add_option("--via", via,
                    "talk to a virtual meter (mmp-virtual-meter --socket PATH or --tcp PORT) "
                    "instead of Bluetooth")
        ->type_name("unix:PATH|tcp:127.0.0.1:PORT")
        ->check(kVia);
}

void AddMeterOptions(CLI::App& command, MeterArguments& arguments)
{
    command
        .add_option("--address", arguments.address,
                    "the meter of this Bluetooth address (default: the first meter found, as "
                    "the window takes it)")
        ->type_name("ADDRESS")
        ->check(kAddress);
    AddViaOption(command, arguments.via);
    command
        .add_option("--search-seconds", arguments.searchSeconds,
                    "how long the search for the meter goes on before giving up; on a "
                    "terminal dlmx says that it searches, and for how long at most")
        ->type_name("S")
        ->capture_default_str()
        ->check(kPositive);
    command.add_option("--inquiry-seconds", arguments.inquirySeconds, kInquirySecondsHelp)
        ->type_name("S")
        ->capture_default_str()
        ->check(kPositive);
    command
        .add_option("--pin", arguments.pin,
                    "the meter's PIN, when it asks for one to pair (often 0000 or 1234), or the "
                    "passkey it shows; "
                    "without it, a meter that asks ends dlmx with exit code 4")
        ->type_name("PIN")
        ->check(kPin);
    command.add_flag("--confirm", arguments.confirm,
                     "confirm the passkey that a meter pairing by Secure Simple Pairing asks to "
                     "compare; dlmx prints it: pair only when the meter shows the same (without "
                     "it, such a meter ends dlmx with exit code 4)");
    command.add_flag("--repair", arguments.repair,
                     "when the meter no longer knows this PC's pairing (it was reset, or paired "
                     "with another PC), remove the old pairing here, search for the meter again "
                     "and pair anew (with --pin when it asks for a PIN)");
}

SessionOptions ToSessionOptions(const MeterArguments& arguments)
{
    SessionOptions options;
    if (!arguments.address.empty()) {
        options.address = BluetoothAddress::Parse(arguments.address);
    }
    options.searchTime = Milliseconds(arguments.searchSeconds);
    if (!arguments.pin.empty()) {
        options.pin = arguments.pin;
    }
    options.confirm = arguments.confirm;
    options.repair = arguments.repair;
    // A person at a terminal is told what dlmx waits for and how long it may take: the search
    // time, and the round under way when it ends. A virtual meter behind --via is found at once.
    if (arguments.via.empty() && StandardErrorIsTerminal()) {
        options.searchNotice = SearchNotice(
            options.address, options.searchTime + Milliseconds(arguments.inquirySeconds));
    }
    return options;
}

// The PINs on the command line ("--pin PIN", "--pin=PIN"), to keep them out of every message.
std::vector<std::string> PinsIn(int argc, char** argv)
{
    std::vector<std::string> pins;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--pin" && i + 1 < argc) {
            pins.emplace_back(argv[i + 1]);
        } else if (argument.starts_with("--pin=")) {
            pins.emplace_back(argument.substr(6));
        }
    }
    std::erase(pins, std::string()); // nothing to hide
    return pins;
}

// CLI11 repeats what it did not expect ("dlmx scan --pin 0000"): each word that is a PIN given
// becomes stars.
std::string WithoutPins(const std::string& text, const std::vector<std::string>& pins)
{
    std::string result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        const bool secret = std::find(pins.begin(), pins.end(), word) != pins.end() ||
                            std::any_of(pins.begin(), pins.end(), [&](const std::string& pin) {
                                return word == "--pin=" + pin;
                            });
        result += secret ? (word.starts_with("--pin=") ? "--pin=****" : "****") : word;
        if (end < text.size()) {
            result += text[end];
        }
        start = end + 1;
    }
    return result;
}

struct HistoryArguments
{
    std::int64_t serial = 0;
    bool serialGiven = false;
    std::string address;
    std::string since; // empty: not given
    std::int64_t limit = 0;
    bool limitGiven = false;
    std::string format = "table";
    std::int64_t id = 0;
    bool before = false;
    std::string showFormat = "json";
};

#ifdef MMP_HISTORY_KEPT
// A command that reaches a meter, kept in the history unless --no-history: the events go to the
// store while the command runs and are all written (or spooled) before dlmx exits, whose exit
// code stays the command's own.
int WithHistory(bool keep, const std::function<int(WorkHistory*)>& command)
{
    if (!keep) {
        return command(nullptr);
    }
    if (!CheckHistoryLocation(DefaultHistoryLocation())) {
        return kExitUsage;
    }
    EndOnSignalOnlyBetweenEvents();
    DlmxHistory history;
    const int exitCode = command(&history);
    history.Flush();
    return exitCode;
}

int RunHistory(const HistoryArguments& arguments, bool show)
{
    const std::string location = DefaultHistoryLocation();
    if (!CheckHistoryLocation(location)) {
        return kExitUsage;
    }
    if (show) {
        return RunHistoryShow(location, arguments.id, arguments.before,
                              arguments.showFormat == "hex" ? RecordFormat::Hex
                                                            : RecordFormat::Json);
    }
    HistoryFilter filter;
    if (arguments.serialGiven) {
        filter.serial = static_cast<std::uint16_t>(arguments.serial);
    }
    if (!arguments.address.empty()) {
        filter.address = BluetoothAddress::Parse(arguments.address)->ToString();
    }
    if (!arguments.since.empty()) {
        filter.since = ParseUtcTime(arguments.since);
    }
    if (arguments.limitGiven) {
        filter.limit = arguments.limit;
    }
    return RunHistoryList(location, filter,
                          arguments.format == "json"  ? HistoryFormat::Json
                          : arguments.format == "csv" ? HistoryFormat::Csv
                                                      : HistoryFormat::Table);
}
#else
// No store in this build (SQLite, libpq or SHA-256 were not found): the commands work as
// before, and the history says that it is not there.
int WithHistory(bool, const std::function<int(WorkHistory*)>& command)
{
    return command(nullptr);
}

int RunHistory(const HistoryArguments&, bool)
{
    std::fprintf(stderr, "dlmx: the service history is not available in this build of dlmx\n");
    return kExitNoHistory;
}
#endif

// The command line as UTF-8.
int Run(int argc, char** argv)
{
    CLI::App app("dlmx " MMP_VERSION
                 ": scripts, verifies and diagnoses the Velmor-DLMX20k moisture meter over "
                 "Bluetooth, through the same link as the Moisture Meter Programmer.",
                 "dlmx");
    app.footer(kExitCodeHelp);
    // Before the commands: each takes it over when it is added.
    app.failure_message([pins = PinsIn(argc, argv)](const CLI::App* failed, const CLI::Error& e) {
        return WithoutPins(CLI::FailureMessage::simple(failed, e), pins);
    });
    app.set_version_flag("--version", "dlmx " MMP_VERSION);
    app.require_subcommand(1);
    // The same options everywhere: on Windows, CLI11 would take "/path/file.hex" (a path as
    // Wine and scripts pass it) for an option "/path".
    app.allow_windows_style_options(false);

    bool verbose = false;
    app.add_flag(
        "-v,--verbose", verbose,
        "write the Bluetooth log to standard error: the link's states and frames, and "
        "each call to the system's Bluetooth with its outcome (on Windows each failed "
        "call with its error code); the same as QT_LOGGING_RULES=mmp.bluetooth.debug=true");
    unsigned codePage = 0;
    app.add_option("--code-page", codePage,
                   "the code page of the meter's InfoText and of data files without a byte order "
                   "mark, for meters written from a PC with another one: 1250 Central European, "
                   "1251 Cyrillic, 1252 Western European, ... (default: MMP_CODE_PAGE, otherwise "
                   "the system's ANSI code page on Windows, 1252 where that one is multi-byte, and "
                   "1252 elsewhere)")
        ->type_name("N")
        ->check(kCodePage);
    bool noHistory = false;
    app.add_flag("--no-history", noHistory,
                 "keep nothing of this run in the service history (read, write, write --verify "
                 "and upload keep their events there by default)");
    // Also after the command: dlmx read --verbose --code-page 1251.
    app.fallthrough();

    double scanSeconds = kScanSeconds;
    std::string scanVia;
    bool scanAll = false;
    CLI::App* scan = app.add_subcommand("scan", kScanHelp);
    scan->add_flag("--all", scanAll,
                   "list the devices that have not told their name as well, after the meters, "
                   "with an empty NAME: a meter whose name request failed is one of them, and "
                   "read --address ADDRESS reaches it");
    scan->add_option("--seconds", scanSeconds, kScanSecondsHelp)
        ->type_name("S")
        ->capture_default_str()
        ->check(kPositive);
    AddViaOption(*scan, scanVia);

    MeterArguments readArguments;
    std::string format = "json";
    std::string output;
    CLI::App* read = app.add_subcommand(
        "read", "connect, read the meter's record and print it, send the disconnect command");
    AddMeterOptions(*read, readArguments);
    read->add_option("--format", format, "json: the record's fields; hex: its 514 digits")
        ->capture_default_str()
        ->check(CLI::IsMember({"json", "hex"}));
    read->add_option("--output", output, "write the record to FILE instead of standard output")
        ->type_name("FILE");

    MeterArguments writeArguments;
    std::string writeFile;
    bool verify = false;
    bool force = false;
    CLI::App* write = app.add_subcommand(
        "write", "write the record in FILE (JSON as read prints it, or 514 hexadecimal digits) "
                 "to the meter, its checksum computed afresh");
    write->add_option("FILE", writeFile, "the record to write")->required();
    AddMeterOptions(*write, writeArguments);
    write->add_flag("--verify", verify,
                    "read the record back over a new link and compare all 257 bytes; a "
                    "difference names the fields and exits 1");
    write->add_flag("--force", force,
                    "write also a record that the window would not send (an ActiveRangeCount "
                    "over 180, an active RangeMap entry outside 1..180), as it is, to restore a "
                    "record exactly as a meter held it; without it such a record exits 2 and "
                    "nothing is sent");

    MeterArguments uploadArguments;
    std::string uploadFile;
    CLI::App* upload = app.add_subcommand(
        "upload", "check an Intel HEX data file as the window does, saying check's warnings, "
                  "then send its records (all lines but the first and the last) to the meter");
    upload->add_option("FILE", uploadFile, "the data file")->required();
    AddMeterOptions(*upload, uploadArguments);

    std::string forgetAddress;
    CLI::App* forget = app.add_subcommand(
        "forget", "remove this PC's pairing with the device of ADDRESS (the Bluetooth service "
                  "forgets the device): the next read, write or upload searches for it and "
                  "pairs anew");
    forget->add_option("ADDRESS", forgetAddress, "the meter's Bluetooth address")
        ->required()
        ->type_name("ADDRESS")
        ->check(kAddress);

    std::string checkFile;
    CLI::App* check = app.add_subcommand(
        "check", "the window's verdict on a data file (exit 0 accepted, 1 \"Invalid INHX32 "
                 "file\"), plus warnings FILE:LINE: warning: ... for what it does not look at");
    check->add_option("FILE", checkFile, "the data file")->required();

    DoctorOptions doctorOptions;
    CLI::App* doctor = app.add_subcommand("doctor", kDoctorHelp);
#ifndef _WIN32
    // Windows has no rfkill switches: its radios are switched in Settings.
    std::string rfkillFolder = PathText(doctorOptions.rfkillFolder);
    doctor
        ->add_option("--rfkill", rfkillFolder,
                     "where the kernel lists its radio switches (rfkillN/type, name, soft, hard)")
        ->type_name("DIR")
        ->capture_default_str();
#endif

    HistoryArguments historyArguments;
    CLI::App* history = app.add_subcommand(
        "history",
        std::string(
            "list the service history's events, oldest first: every record read from a meter, "
            "every record written (with the one the meter held before it, and whether it was "
            "acknowledged), every verify and every upload, by dlmx and by the window, with the "
            "time (UTC), the meter's address and serial number, the station and the operator. The "
            "history is MMP_HISTORY (a SQLite file's absolute path, or a PostgreSQL connection "
            "string: a postgresql:// URI or host=... dbname=... words), else ") +
            kDefaultHistory);
    constexpr std::int64_t kMostEvents = std::numeric_limits<std::int64_t>::max();
    CLI::Option* serialOption = history
                                    ->add_option("--serial", historyArguments.serial,
                                                 "only the meter of this serial number (decimal)")
                                    ->type_name("N")
                                    ->transform(DecimalIn("a serial number", 0, 65535));
    history->add_option("--address", historyArguments.address, "only the meter of this address")
        ->type_name("ADDRESS")
        ->check(kAddress);
    history
        ->add_option("--since", historyArguments.since,
                     "only the events at this time (UTC) or later: a date, 2026-12-01, or a "
                     "time, 2026-12-01T08:30:00Z")
        ->type_name("DATE")
        ->check(kUtcTime);
    CLI::Option* limitOption =
        history
            ->add_option("--limit", historyArguments.limit,
                         "only the newest N events that match, still listed oldest first")
            ->type_name("N")
            ->transform(DecimalIn("a number of events", 1, kMostEvents));
    history
        ->add_option("--format", historyArguments.format,
                     "table: for people, 80 columns (id, time to the minute, kind, address, a "
                     "detail); json: an array of objects, one per line (id, time, kind, "
                     "address, serial, station, operator; acknowledged, outcome, file, sha256, "
                     "records, recordCount where they apply); csv: RFC 4180 with a header line")
        ->capture_default_str()
        ->check(CLI::IsMember({"table", "json", "csv"}));
    CLI::App* show = history->add_subcommand(
        "show", "print the record of event ID in the form dlmx write takes: the record read, "
                "written or read back; with --before the record the meter held before a write. "
                "dlmx history show ID --before > old.json && dlmx write old.json --verify gives "
                "the meter back what it held");
    show->add_option("ID", historyArguments.id,
                     "the event's id (decimal), as dlmx history lists it")
        ->required()
        ->transform(DecimalIn("an event's id", 0, kMostEvents));
    show->add_flag("--before", historyArguments.before,
                   "the record the meter held before the write (read on the same link)");
    show->add_option("--format", historyArguments.showFormat,
                     "json: the record's fields; hex: its 514 digits")
        ->capture_default_str()
        ->check(CLI::IsMember({"json", "hex"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    InstallBluetoothLog(verbose);
    if (codePage != 0) {
        SetAnsiCodePage(codePage);
    }
    try {
        if (scan->parsed()) {
            const auto stack = MakeStackFactory(scanVia, scanSeconds)();
            return RunScan(*stack, scanAll);
        }
        if (forget->parsed()) {
            const auto stack = MakeStackFactory({}, kScanSeconds)();
            return RunForget(*stack, *BluetoothAddress::Parse(forgetAddress));
        }
        if (read->parsed()) {
            return WithHistory(!noHistory, [&](WorkHistory* kept) {
                SessionOptions options = ToSessionOptions(readArguments);
                options.history = kept;
                return RunRead(MakeStackFactory(readArguments.via, readArguments.inquirySeconds),
                               options, format == "hex" ? RecordFormat::Hex : RecordFormat::Json,
                               output.empty() ? std::nullopt : std::optional(PathFromUtf8(output)));
            });
        }
        if (write->parsed()) {
            return WithHistory(!noHistory, [&](WorkHistory* kept) {
                SessionOptions options = ToSessionOptions(writeArguments);
                options.history = kept;
                return RunWrite(MakeStackFactory(writeArguments.via, writeArguments.inquirySeconds),
                                options, PathFromUtf8(writeFile), verify, force);
            });
        }
        if (upload->parsed()) {
            return WithHistory(!noHistory, [&](WorkHistory* kept) {
                SessionOptions options = ToSessionOptions(uploadArguments);
                options.history = kept;
                return RunUpload(
                    MakeStackFactory(uploadArguments.via, uploadArguments.inquirySeconds), options,
                    PathFromUtf8(uploadFile));
            });
        }
        if (history->parsed()) {
            historyArguments.serialGiven = serialOption->count() > 0;
            historyArguments.limitGiven = limitOption->count() > 0;
            return RunHistory(historyArguments, show->parsed());
        }
        if (check->parsed()) {
            return RunCheck(PathFromUtf8(checkFile));
        }
        if (doctor->parsed()) {
#ifndef _WIN32
            doctorOptions.rfkillFolder = PathFromUtf8(rfkillFolder);
#endif
            DoctorReport report = CheckBluetooth(doctorOptions);
#ifdef MMP_HISTORY_KEPT
            for (DoctorCheck& historyCheck : HistoryChecks(DefaultHistoryLocation())) {
                report.checks.push_back(std::move(historyCheck));
            }
#endif
            return RunDoctor(report);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dlmx: %s\n", error.what());
        return kExitUsage;
    }
    return kExitUsage;
}

} // namespace

#ifdef _WIN32
// Windows hands a main() its arguments in the ANSI code page, which turns a file name outside it
// into question marks: the wide command line, as UTF-8, is what Run() reads. What dlmx prints
// is UTF-8 too, the console told so while dlmx runs (the code page is the console's, not ours).
int wmain(int argc, wchar_t** wideArgv)
{
    const UINT consoleCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, wideArgv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        if (size > 0) {
            WideCharToMultiByte(CP_UTF8, 0, wideArgv[i], -1, argument.data(), size, nullptr,
                                nullptr);
        }
        argument.pop_back(); // the terminating zero
        arguments.push_back(std::move(argument));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int exitCode = Run(argc, argv.data());
    if (consoleCodePage != 0) {
        SetConsoleOutputCP(consoleCodePage);
    }
    return exitCode;
}
#else
int main(int argc, char** argv)
{
    return Run(argc, argv);
}
#endif
