#include "commands.h"

#include "datafilelint.h"
#include "exitcode.h"
#include "files/datafile.h"
#include "files/fileio.h"
#include "platform/socket/socketstack.h"
#include "protocol/meterprotocol.h"
#include "recordjson.h"
#include "uploadprogress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace mmp {
namespace {

// The texts the window shows for the same faults.
constexpr const char* kNoRadio = "BT module not enabled or not installed";
constexpr const char* kLinkLost = "Connection lost or unrecoverable transmission error.";
constexpr const char* kInvalidDataFile = "Invalid INHX32 file";

void Say(const std::string& message)
{
    std::fprintf(stderr, "dlmx: %s\n", message.c_str());
}

std::string Hex(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// "answered ESC to each of 4 frames", "answered 0x15".
std::string Answer(const LinkResult& failure)
{
    if (failure.fault == LinkFault::AskedTooOften) {
        return "answered ESC to each of " + std::to_string(kMaxAttempts) + " frames";
    }
    return "answered " + Hex(failure.reply);
}

std::string Seconds(std::chrono::milliseconds time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(time.count()) / 1000.0);
    return text;
}

// The window's reason for a failed open, with a remedy in dlmx's terms where the window's would
// point at its dialog; a pairing question that dlmx's options left unanswered says which.
std::string OpenFailure(ConnectFailure failure, const std::optional<PairingQuestion>& unanswered)
{
    const ConnectFailureText text = DescribeConnectFailure(failure);
    std::string reason(text.reason);
    std::string remedy(text.remedy);
    switch (failure) {
    case ConnectFailure::PinRequired:
        if (unanswered && unanswered->kind == PairingAsk::Passkey) {
            reason = "The meter asks for the passkey it shows to pair, and --pin gave none.";
            remedy = "Give the passkey the meter shows with --pin PASSKEY (a number of up to six "
                     "digits).";
            break;
        }
        if (unanswered && unanswered->kind == PairingAsk::Confirm) {
            reason = "The meter asks to confirm that it shows the passkey " + unanswered->shown +
                     ", and --confirm was not given.";
            remedy = "Run dlmx again with --confirm, and check that the meter shows the passkey "
                     "dlmx prints then; refuse it on the meter if not.";
            break;
        }
        [[fallthrough]];
    case ConnectFailure::PinCancelled:
        remedy = "Give the meter's PIN with --pin PIN, e.g. --pin 0000 (often 0000 or 1234).";
        break;
    case ConnectFailure::PairingRefused:
        remedy = "Check the PIN given with --pin (often 0000 or 1234), switch the meter off and "
                 "on, and run dlmx again.";
        break;
    case ConnectFailure::PinTimedOut:
        remedy = "Run dlmx again, with the PIN in --pin.";
        break;
    case ConnectFailure::PairingLost:
        remedy = "Run dlmx again with --repair to remove the old pairing on this PC and pair "
                 "again (with --pin PIN when the meter asks for one), or remove it with dlmx "
                 "forget ADDRESS.";
        break;
    default:
        break;
    }
    return reason + " " + remedy;
}

// Reports a failed connection and gives its exit code.
int ConnectFailed(SessionOutcome outcome, const MeterSession& session,
                  const SessionOptions& options, const BluetoothStack& stack)
{
    switch (outcome) {
    case SessionOutcome::NoRadio:
        Say(kNoRadio);
        return kExitNoMeter;
    case SessionOutcome::NoMeter: {
        std::string message = options.address ? "the meter " + options.address->ToString() +
                                                    " was not found in " +
                                                    Seconds(options.searchTime)
                                              : "no meter found in " + Seconds(options.searchTime);
        if (session.nameless() > 0) {
            const NamelessDevicesText text = DescribeNamelessDevices(session.nameless());
            message += ". " + text.reason + " " + text.remedy;
        }
        Say(message);
        return kExitNoMeter;
    }
    case SessionOutcome::OpenFailed:
        if (const auto* socket = dynamic_cast<const SocketStack*>(&stack)) {
            // No meter's address and no Bluetooth reason fit a virtual meter; the socket's do.
            const SocketFailureText text = socket->DescribeOpenFailure();
            Say(text.remedy.empty() ? text.reason : text.reason + ". " + text.remedy);
            return kExitLinkLost;
        }
        Say("the link to the meter " + session.address().ToString() + " could not be opened. " +
            OpenFailure(session.connectFailure(), session.unansweredQuestion()));
        return kExitLinkLost;
    case SessionOutcome::Done:
    case SessionOutcome::Refused:
    case SessionOutcome::LinkLost:
        break;
    }
    Say(kLinkLost);
    return kExitLinkLost;
}

// Connect, and with --repair once more after removing a pairing the meter lost.
SessionOutcome ConnectMeter(MeterSession& session)
{
    const SessionOutcome outcome = session.Connect();
    if (outcome != SessionOutcome::OpenFailed || !session.options().repair ||
        session.connectFailure() != ConnectFailure::PairingLost) {
        return outcome;
    }
    Say("the meter " + session.address().ToString() +
        " no longer knows this PC's pairing: removing it here and pairing again");
    return session.Repair();
}

std::optional<std::string> ReadInput(const std::filesystem::path& file)
{
    try {
        return ReadFileBytes(file);
    } catch (const FileError& error) {
        Say(error.what());
        return std::nullopt;
    }
}

std::string FaultDetail(const DataFileLint& lint)
{
    return DescribeDataFileFault(lint.fault, lint.lineCount);
}

// FILE:LINE: error: Invalid INHX32 file (why), or without the line for a fault of the whole file.
void SayInvalid(const std::filesystem::path& file, const DataFileLint& lint)
{
    const std::string where =
        lint.line > 0 ? PathText(file) + ":" + std::to_string(lint.line) : PathText(file);
    std::fprintf(stderr, "%s: error: %s (%s)\n", where.c_str(), kInvalidDataFile,
                 FaultDetail(lint).c_str());
}

// FILE:LINE: warning: ..., one line each, as check prints them.
void SayWarnings(const std::filesystem::path& file, const DataFileLint& lint)
{
    for (const DataFileWarning& warning : lint.warnings) {
        const std::string where =
            warning.line > 0 ? PathText(file) + ":" + std::to_string(warning.line) : PathText(file);
        std::fprintf(stderr, "%s: warning: %s\n", where.c_str(), WarningText(warning).c_str());
    }
}

} // namespace

bool StandardErrorIsTerminal()
{
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

std::string SearchNotice(const std::optional<BluetoothAddress>& address,
                         std::chrono::milliseconds most)
{
    // Rounded up to a tenth: "up to" must not promise less than it takes.
    const auto tenths = (std::max<std::int64_t>(most.count(), 0) + 99) / 100;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", static_cast<double>(tenths) / 10.0);
    std::string meter(DeviceName);
    if (address) {
        meter += " " + address->ToString();
    }
    return "dlmx: searching for " + meter + " for up to " + seconds + "...\n";
}

int RunScan(BluetoothStack& stack, bool all)
{
    stack.BindBluetoothFunctions();
    const DeviceList list = stack.FindDevices(DeviceName);
    stack.UnbindBluetoothFunctions();
    if (!list.radioFound) {
        Say(kNoRadio);
        return kExitNoMeter;
    }
    for (const FoundDevice& device : list.devices) {
        std::printf("%s\t%s\t%.*s\n", device.address.ToString().c_str(), device.radio.c_str(),
                    static_cast<int>(DeviceName.size()), DeviceName.data());
    }
    if (all) {
        for (const FoundDevice& device : list.nameless) {
            std::printf("%s\t%s\t\n", device.address.ToString().c_str(), device.radio.c_str());
        }
    }
    std::fflush(stdout);
    if (list.devices.empty()) {
        std::string message = "no meter found";
        if (!list.nameless.empty()) {
            const NamelessDevicesText text = DescribeNamelessDevices(list.nameless.size());
            message += ". " + text.reason + " " + text.remedy;
        }
        Say(message);
        return kExitNoMeter;
    }
    return kExitDone;
}

int RunForget(BluetoothStack& stack, BluetoothAddress address)
{
    stack.BindBluetoothFunctions();
    const bool bound = stack.BluetoothBound();
    const PairingRemoval removal = bound ? stack.RemovePairing(address) : PairingRemoval::Failed;
    stack.UnbindBluetoothFunctions();
    const std::string device = address.ToString();
    if (!bound) {
        Say(kNoRadio);
        return kExitNoMeter;
    }
    switch (removal) {
    case PairingRemoval::Removed:
        Say("the pairing with " + device +
            " is removed: the next read, write or upload searches for it and pairs anew");
        return kExitDone;
    case PairingRemoval::UnknownDevice:
        Say("the Bluetooth service knows no device " + device +
            ": there is no pairing to remove (dlmx doctor lists the meters it remembers)");
        return kExitNoMeter;
    case PairingRemoval::NotSupported:
        Say("this PC's Bluetooth cannot remove a pairing from dlmx: remove " + device +
            " in the system's Bluetooth settings");
        return kExitRefused;
    case PairingRemoval::Failed:
        break;
    }
    Say("the Bluetooth service did not remove " + device +
        ": switch the radio on (dlmx doctor) and try again");
    return kExitRefused;
}

int RunRead(const StackFactory& makeStack, const SessionOptions& options, RecordFormat format,
            const std::optional<std::filesystem::path>& output)
{
    const std::unique_ptr<BluetoothStack> stack = makeStack();
    MeterSession session(*stack, options);
    const SessionOutcome outcome = ConnectMeter(session);
    if (outcome != SessionOutcome::Done) {
        return ConnectFailed(outcome, session, options, *stack);
    }
    const ParamBlock record = session.record();
    session.Disconnect();
    const std::string text =
        format == RecordFormat::Json ? RecordToJson(record) : RecordToHex(record) + "\n";
    if (!output) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return kExitDone;
    }
    try {
        ReplaceFile(*output, text);
    } catch (const FileError& error) {
        Say(error.what());
        return kExitUsage;
    }
    Say("the record of " + session.address().ToString() + " is in " + PathText(*output));
    return kExitDone;
}

int RunWrite(const StackFactory& makeStack, const SessionOptions& options,
             const std::filesystem::path& file, bool verify, bool force)
{
    // The file is read and judged before anything reaches the meter.
    const auto text = ReadInput(file);
    if (!text) {
        return kExitUsage;
    }
    const RecordParse parse = ParseRecordFile(*text);
    for (const std::string& field : parse.unknownFields) {
        Say(PathText(file) + ": warning: unknown field " + field + " (left aside)");
    }
    if (!parse.record) {
        Say(PathText(file) + ": " + parse.error);
        return kExitUsage;
    }
    const ParamBlock& record = *parse.record;
    // What the window's check would stop: a meter may hold such a record all the same, and
    // --force restores it as it was read.
    const std::vector<std::string> refusals = WindowRefusals(record);
    for (const std::string& refusal : refusals) {
        Say(PathText(file) + (force ? ": warning: " : ": ") + refusal);
    }
    if (!refusals.empty() && !force) {
        Say(PathText(file) + ": nothing written; --force writes the record as it is");
        return kExitUsage;
    }

    const std::unique_ptr<BluetoothStack> stack = makeStack();
    MeterSession session(*stack, options);
    SessionOutcome outcome = ConnectMeter(session);
    if (outcome != SessionOutcome::Done) {
        return ConnectFailed(outcome, session, options, *stack);
    }
    outcome = session.Write(record);
    if (outcome == SessionOutcome::Refused) {
        Say("the meter " + session.address().ToString() + " did not take the record: it " +
            Answer(session.failure()));
        return kExitRefused;
    }
    if (outcome != SessionOutcome::Done) {
        return ConnectFailed(outcome, session, options, *stack);
    }
    Say("the meter " + session.address().ToString() + " acknowledged the record");
    if (verify) {
        // A fresh link and a fresh read: only what the meter itself sends back counts.
        session.Disconnect();
        session.StayWithThisMeter();
        outcome = ConnectMeter(session);
        if (outcome != SessionOutcome::Done) {
            return ConnectFailed(outcome, session, options, *stack);
        }
        const std::vector<std::string> fields = DifferingFields(record, session.record());
        std::string verdict = "verified: the meter holds all 257 bytes as written";
        if (!fields.empty()) {
            verdict = "verify failed: the meter holds a different record; differing fields: ";
            for (std::size_t i = 0; i < fields.size(); ++i) {
                verdict += (i == 0 ? "" : ", ") + fields[i];
            }
        }
        if (WorkHistory* history = session.history()) {
            history->Verified(session.address(), session.record(), fields.empty(), verdict);
        }
        Say(verdict);
        if (!fields.empty()) {
            session.Disconnect();
            return kExitRefused;
        }
    }
    session.Disconnect();
    return kExitDone;
}

int RunUpload(const StackFactory& makeStack, const SessionOptions& options,
              const std::filesystem::path& file)
{
    // check's warnings and verdict first, so that what is sent was seen as check sees it; the
    // records then come from the window's own reading of the file.
    DataFileLint lint;
    DataFileCheck check;
    try {
        lint = LintDataFile(file);
        SayWarnings(file, lint);
        if (lint.ok()) {
            check = CheckDataFile(file);
        }
    } catch (const FileError& error) {
        Say(error.what());
        return kExitUsage;
    }
    if (lint.ok() && !check.ok()) { // the file changed in between
        lint.fault = check.fault;
        lint.line = check.line;
    }
    if (!lint.ok()) {
        SayInvalid(file, lint);
        return kExitRefused;
    }
    const std::size_t count = check.records->size();

    const std::unique_ptr<BluetoothStack> stack = makeStack();
    MeterSession session(*stack, options);
    SessionOutcome outcome = ConnectMeter(session);
    if (outcome != SessionOutcome::Done) {
        return ConnectFailed(outcome, session, options, *stack);
    }
    if (WorkHistory* history = session.history()) {
        history->BeginUpload(file);
    }
    UploadProgress progress(stderr, StandardErrorIsTerminal());
    outcome = session.Upload(std::make_unique<DataRecordList>(std::move(*check.records)), progress);
    if (outcome == SessionOutcome::Refused) {
        Say("the meter " + session.address().ToString() + " refused record " +
            std::to_string(progress.done() + 1) + " of " + std::to_string(count) + ": it " +
            Answer(session.failure()));
        return kExitRefused;
    }
    if (outcome != SessionOutcome::Done) {
        return ConnectFailed(outcome, session, options, *stack);
    }
    session.Disconnect();
    return kExitDone;
}

int RunCheck(const std::filesystem::path& file)
{
    DataFileLint lint;
    try {
        lint = LintDataFile(file);
    } catch (const FileError& error) {
        Say(error.what());
        return kExitUsage;
    }
    SayWarnings(file, lint);
    if (!lint.ok()) {
        SayInvalid(file, lint);
        return kExitRefused;
    }
    std::fprintf(stderr, "%s: accepted: %zu records to upload, %zu warnings\n",
                 PathText(file).c_str(), lint.recordCount(), lint.warnings.size());
    return kExitDone;
}

int RunDoctor(const DoctorReport& report)
{
    bool allWell = true;
    for (const DoctorCheck& check : report.checks) {
        std::string line = check.what + ": ";
        if (check.ok) {
            line += check.detail.empty() ? "OK" : "OK (" + check.detail + ")";
        } else if (check.warning) {
            line += "warning: " + check.problem + " " + check.remedy;
        } else {
            line += check.problem + " " + check.remedy;
            allWell = false;
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (allWell) {
        return kExitDone;
    }
    // Without a radio, as read and scan end; any other problem is one to mend.
    return report.radioPresent == false ? kExitNoMeter : kExitRefused;
}

} // namespace mmp
