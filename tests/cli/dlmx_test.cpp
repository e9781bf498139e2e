// The dlmx program itself, run as a user runs it: against a virtual meter behind a Unix socket
// or a TCP port (--via), and against the fake BlueZ on a private bus with two radios and
// several meters, whose connections mmp-virtual-meter serves.

#include "cli/recordjson.h"
#include "protocol/meterprotocol.h"
#include "record/paramfields.h"
#include "sim/virtualmeter.h"
#include "stream/posixstream.h"
#include "tests/support/dlmxrun.h"
#include "tests/support/fakebluez.h"
#include "tests/support/testnames.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// ---- Reading and writing the record ------------------------------------------------------

TEST_F(DlmxViaTest, ReadPrintsTheRecordAndSaysGoodbye)
{
    m_meter.setRecord(Awkward());
    const Outcome json = Dlmx({QStringLiteral("read"), QStringLiteral("--via"), m_socket.via()});
    ASSERT_EQ(json.exitCode, 0) << Describe(json);
    const RecordParse parse = RecordFromJson(json.out);
    ASSERT_TRUE(parse.record) << parse.error;
    const ParamBlock held = m_meter.record();
    EXPECT_EQ(std::memcmp(&*parse.record, &held, sizeof held), 0);
    EXPECT_EQ(Json::parse(json.out).at("ServiceDate"), Json::array({24, 1, 29}));
    EXPECT_EQ(Commands(m_meter), (std::vector<std::uint8_t>{CmdReadParameters, CmdDisconnect}));

    const Outcome hex = Dlmx({QStringLiteral("read"), QStringLiteral("--via"), m_socket.via(),
                              QStringLiteral("--format"), QStringLiteral("hex")});
    ASSERT_EQ(hex.exitCode, 0) << Describe(hex);
    EXPECT_EQ(hex.out, WireText(Awkward()) + "\n");
}

class DlmxRoundTripTest : public DlmxViaTest, public testing::WithParamInterface<const char*>
{
};

TEST_P(DlmxRoundTripTest, WritingBackWhatWasReadSendsTheBytesThatWereRead)
{
    m_meter.setRecord(Awkward());
    const Outcome read = Dlmx({QStringLiteral("read"), QStringLiteral("--via"), m_socket.via(),
                               QStringLiteral("--format"), QString::fromLatin1(GetParam()),
                               QStringLiteral("--output"), path("backup")});
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_TRUE(read.out.empty());
    m_meter.ClearLog();

    const Outcome write =
        Dlmx({QStringLiteral("write"), path("backup"), QStringLiteral("--via"), m_socket.via()});
    ASSERT_EQ(write.exitCode, 0) << Describe(write);
    const std::vector<MeterFrame> frames = m_meter.frames();
    ASSERT_EQ(Commands(m_meter),
              (std::vector<std::uint8_t>{CmdReadParameters, CmdWriteParameters, CmdDisconnect}));
    const std::vector<std::uint8_t>& sent = frames[1].bytes;
    ASSERT_EQ(sent.size(), kRecordFrameLength);
    EXPECT_EQ(std::string(sent.begin() + 1, sent.begin() + 1 + kParamTextLength),
              WireText(Awkward()));
}

INSTANTIATE_TEST_SUITE_P(Formats, DlmxRoundTripTest, testing::Values("json", "hex"));

struct VerifyCase
{
    const char* name;
    bool keepRecord;
    int exitCode;
    const char* says;
};

class DlmxVerifyTest : public DlmxViaTest, public testing::WithParamInterface<VerifyCase>
{
};

TEST_P(DlmxVerifyTest, ReadsBackOverANewLinkAndNamesTheFieldsThatDiffer)
{
    m_meter.setKeepRecord(GetParam().keepRecord);
    Json json = Json::parse(RecordToJson(m_meter.record()));
    json["SerialNo"] = 77;
    json["InfoText"] = "after service";
    WriteAll(path("new.json"), json.dump(2));

    const Outcome write =
        Dlmx({QStringLiteral("write"), path("new.json"), QStringLiteral("--verify"),
              QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(write.exitCode, GetParam().exitCode) << Describe(write);
    EXPECT_NE(write.err.find(GetParam().says), std::string::npos) << write.err;
    EXPECT_EQ(Commands(m_meter),
              (std::vector<std::uint8_t>{CmdReadParameters, CmdWriteParameters, CmdDisconnect,
                                         CmdReadParameters, CmdDisconnect}));
}

INSTANTIATE_TEST_SUITE_P(
    Meters, DlmxVerifyTest,
    testing::Values(VerifyCase{"MeterThatStoresIt", false, 0, "verified"},
                    VerifyCase{"MeterThatKeepsItsOldRecord", true, 1,
                               "differing fields: SerialNo, InfoText, BlockChecksum"}),
    test::RowName());

// How the meter answers a write: the faults in turn, each for its number of frames.
struct WriteAnswerCase
{
    const char* name;
    std::vector<std::pair<MeterFault, std::size_t>> faults;
    int exitCode;
    const char* says;
};

class DlmxWriteAnswerTest : public DlmxViaTest, public testing::WithParamInterface<WriteAnswerCase>
{
};

// Only the meter's own answer is a refusal (1); a write that ends without one is a lost link
// (4), also after an ESC, which asks for the frame again and refuses nothing.
TEST_P(DlmxWriteAnswerTest, OnlyTheMetersAcknowledgementCounts)
{
    for (const auto& [fault, times] : GetParam().faults) {
        m_meter.Script(CmdWriteParameters, fault, times);
    }
    WriteAll(path("record.hex"), WireText(m_meter.record()));
    const Outcome write = Dlmx(
        {QStringLiteral("write"), path("record.hex"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(write.exitCode, GetParam().exitCode) << Describe(write);
    EXPECT_NE(write.err.find(GetParam().says), std::string::npos) << write.err;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DlmxWriteAnswerTest,
    testing::Values(
        WriteAnswerCase{"RefusalByte", {{MeterFault::Refuse(0x15), 1}}, 1, "answered 0x15"},
        WriteAnswerCase{
            "FourEscapes", {{MeterFault::Esc(), 4}}, 1, "answered ESC to each of 4 frames"},
        WriteAnswerCase{"EscapeThenClosed",
                        {{MeterFault::Esc(), 1}, {MeterFault::Close(), 1}},
                        4,
                        "Connection lost or unrecoverable transmission error."},
        WriteAnswerCase{"Closed",
                        {{MeterFault::Close(), 1}},
                        4,
                        "Connection lost or unrecoverable transmission error."}),
    test::RowName());

TEST_F(DlmxViaTest, AMalformedRecordFileIsRefusedBeforeAnythingIsSent)
{
    Json json = Json::parse(RecordToJson(m_meter.record()));
    json["RangeMap"][7] = 300;
    WriteAll(path("bad.json"), json.dump());
    const Outcome write =
        Dlmx({QStringLiteral("write"), path("bad.json"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(write.exitCode, 2) << Describe(write);
    EXPECT_NE(write.err.find("RangeMap[7]"), std::string::npos) << write.err;
    EXPECT_EQ(m_meter.frameCount(), 0u);
}

struct WriteCheckCase
{
    const char* name;
    std::function<void(Json&)> change; // of the meter's own record
    bool digits;                       // the file as 514 hexadecimal digits instead of JSON
    QStringList options;
    int exitCode;
    std::vector<const char*> says; // lines on standard error, each after "dlmx: FILE"
    bool sent;
};

class DlmxWriteCheckTest : public DlmxViaTest, public testing::WithParamInterface<WriteCheckCase>
{
};

// The window's check before "Send parameters" holds for a record file too, and names the
// field; --force writes the record exactly as it is.
TEST_P(DlmxWriteCheckTest, RefusesWhatTheWindowWouldNotSendUnlessForced)
{
    Json json = Json::parse(RecordToJson(m_meter.record()));
    GetParam().change(json);
    const QString file = path(GetParam().digits ? "record.hex" : "record.json");
    if (GetParam().digits) {
        const RecordParse parse = RecordFromJson(json.dump());
        ASSERT_TRUE(parse.record) << parse.error;
        WriteAll(file, WireText(*parse.record));
    } else {
        WriteAll(file, json.dump(2));
    }
    const Outcome write =
        Dlmx(QStringList{QStringLiteral("write"), file, QStringLiteral("--via"), m_socket.via()} +
             GetParam().options);
    EXPECT_EQ(write.exitCode, GetParam().exitCode) << Describe(write);
    for (const char* line : GetParam().says) {
        EXPECT_NE(write.err.find("dlmx: " + file.toStdString() + line + "\n"), std::string::npos)
            << line << "\n"
            << write.err;
    }
    if (GetParam().sent) {
        const RecordParse parse = ParseRecordFile(ReadAll(file));
        ASSERT_TRUE(parse.record) << parse.error;
        const ParamBlock held = m_meter.record();
        EXPECT_EQ(std::memcmp(&held, &*parse.record, sizeof held), 0);
    } else {
        EXPECT_EQ(m_meter.frameCount(), 0u);
    }
}

const char* const kNothingWritten = ": nothing written; --force writes the record as it is";

INSTANTIATE_TEST_SUITE_P(
    Records, DlmxWriteCheckTest,
    testing::Values(
        WriteCheckCase{"ActiveRangeCountOver180",
                       [](Json& json) { json["ActiveRangeCount"] = 200; },
                       false,
                       {},
                       2,
                       {": ActiveRangeCount 200 is over 180", kNothingWritten},
                       false},
        WriteCheckCase{"ActiveRangeCountOver180AsDigits",
                       [](Json& json) { json["ActiveRangeCount"] = 181; },
                       true,
                       {},
                       2,
                       {": ActiveRangeCount 181 is over 180", kNothingWritten},
                       false},
        WriteCheckCase{"ZeroInAnActiveEntry",
                       [](Json& json) { json["RangeMap"][3] = 0; },
                       false,
                       {},
                       2,
                       {": RangeMap[3] is 0; active entries must be 1..180", kNothingWritten},
                       false},
        WriteCheckCase{"OverOneHundredEightyInTheLastActiveEntry",
                       [](Json& json) { json["RangeMap"][11] = 181; },
                       false,
                       {QStringLiteral("--verify")},
                       2,
                       {": RangeMap[11] is 181; active entries must be 1..180", kNothingWritten},
                       false},
        WriteCheckCase{"InactiveEntriesAreTheMetersOwn",
                       [](Json& json) {
                           json["RangeMap"][12] = 0;
                           json["RangeMap"][179] = 255;
                       },
                       false,
                       {},
                       0,
                       {},
                       true},
        WriteCheckCase{"AllOneHundredEightyActive",
                       [](Json& json) { json["ActiveRangeCount"] = 180; },
                       false,
                       {},
                       0,
                       {},
                       true},
        WriteCheckCase{"NoActiveRange",
                       [](Json& json) {
                           json["ActiveRangeCount"] = 0;
                           json["RangeMap"][0] = 0;
                       },
                       false,
                       {},
                       0,
                       {},
                       true},
        WriteCheckCase{"MisspelledField",
                       [](Json& json) {
                           json["SerailNo"] = json["SerialNo"];
                           json.erase("SerialNo");
                       },
                       false,
                       {},
                       2,
                       {": warning: unknown field SerailNo (left aside)", ": SerialNo: missing"},
                       false},
        WriteCheckCase{"ForcedAndVerified",
                       [](Json& json) {
                           json["ActiveRangeCount"] = 200;
                           json["RangeMap"][3] = 0;
                       },
                       false,
                       {QStringLiteral("--force"), QStringLiteral("--verify")},
                       0,
                       {": warning: ActiveRangeCount 200 is over 180",
                        ": warning: RangeMap[3] is 0; active entries must be 1..180"},
                       true}),
    test::RowName());

// ---- The Bluetooth log ---------------------------------------------------------------------

// --verbose, before or after the command, and the window's own switch in the environment write
// the link's log to standard error; without either not a line.
struct VerboseCase
{
    std::string name;
    QStringList before; // arguments before "read"
    QStringList after;  // after its own
    QByteArray rules;   // QT_LOGGING_RULES; empty: unset
    bool logged;

    friend void PrintTo(const VerboseCase& row, std::ostream* out) { *out << row.name; }
};

class DlmxVerboseTest : public DlmxViaTest, public testing::WithParamInterface<VerboseCase>
{
protected:
    ~DlmxVerboseTest() override { qunsetenv("QT_LOGGING_RULES"); }
};

TEST_P(DlmxVerboseTest, WritesTheLinksLogToStandardErrorOnlyWhenSwitchedOn)
{
    if (!GetParam().rules.isEmpty()) {
        qputenv("QT_LOGGING_RULES", GetParam().rules);
    }
    const Outcome read =
        Dlmx(GetParam().before +
             QStringList{QStringLiteral("read"), QStringLiteral("--via"), m_socket.via()} +
             GetParam().after);
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    const bool frame =
        read.err.find("mmp.bluetooth: frame 13, 1 bytes: sent\n") != std::string::npos;
    const bool reply = read.err.find("mmp.bluetooth: reply 13, 517 bytes\n") != std::string::npos;
    EXPECT_EQ(frame, GetParam().logged) << read.err;
    EXPECT_EQ(reply, GetParam().logged) << read.err;
    if (!GetParam().logged) {
        EXPECT_EQ(read.err.find("mmp.bluetooth"), std::string::npos) << read.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Log, DlmxVerboseTest,
    testing::Values(
        VerboseCase{"VerboseBeforeTheCommand", {QStringLiteral("--verbose")}, {}, {}, true},
        VerboseCase{"ShortAfterTheCommand", {}, {QStringLiteral("-v")}, {}, true},
        VerboseCase{"RuleInTheEnvironment", {}, {}, "mmp.bluetooth.debug=true", true},
        VerboseCase{"RuleSwitchedOff", {}, {}, "mmp.bluetooth.debug=false", false},
        VerboseCase{"NeitherSwitch", {}, {}, {}, false}),
    test::RowName());

// ---- The code page of the meter's text -----------------------------------------------------

// A meter written from a PC with another code page: --code-page or MMP_CODE_PAGE reads and
// writes its InfoText in that one; Windows-1252 otherwise.
struct CodePageCase
{
    std::string name;
    QStringList options;
    QByteArray variable; // MMP_CODE_PAGE; empty: unset
    std::string held;    // the meter's InfoText bytes
    std::string text;    // as dlmx reads it (UTF-8)

    friend void PrintTo(const CodePageCase& row, std::ostream* out) { *out << row.name; }
};

class DlmxCodePageTest : public DlmxViaTest, public testing::WithParamInterface<CodePageCase>
{
protected:
    DlmxCodePageTest()
    {
        if (!GetParam().variable.isEmpty()) {
            qputenv("MMP_CODE_PAGE", GetParam().variable);
        }
    }
    ~DlmxCodePageTest() override { qunsetenv("MMP_CODE_PAGE"); }
};

TEST_P(DlmxCodePageTest, ReadsAndWritesTheInfoTextInTheChosenCodePage)
{
    ParamBlock record = m_meter.record();
    SetInfoTextBytes(record, GetParam().held);
    m_meter.setRecord(record);
    const Outcome read =
        Dlmx(QStringList{QStringLiteral("read"), QStringLiteral("--via"), m_socket.via()} +
             GetParam().options);
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_EQ(Json::parse(read.out).at("InfoText"), GetParam().text);

    SetInfoTextBytes(record, "");
    m_meter.setRecord(record);
    WriteAll(path("meter.json"), read.out);
    const Outcome write = Dlmx(QStringList{QStringLiteral("write"), path("meter.json"),
                                           QStringLiteral("--via"), m_socket.via()} +
                               GetParam().options);
    ASSERT_EQ(write.exitCode, 0) << Describe(write);
    EXPECT_EQ(InfoTextBytes(m_meter.record()), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, DlmxCodePageTest,
    testing::Values(CodePageCase{"Windows1252ByDefault",
                                 {},
                                 {},
                                 "Gr\xFC\xDF"
                                 "e",
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e"},
                    CodePageCase{"CyrillicByTheOption",
                                 {QStringLiteral("--code-page"), QStringLiteral("1251")},
                                 {},
                                 "\xCF\xF0\xE8\xE1\xEE\xF0",
                                 "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB1\xD0\xBE\xD1\x80"},
                    CodePageCase{"CentralEuropeanByTheEnvironment",
                                 {},
                                 "1250",
                                 "\xA3\xF3"
                                 "d\x9F",
                                 "\xC5\x81\xC3\xB3"
                                 "d\xC5\xBA"},
                    CodePageCase{"OptionBeforeTheEnvironment",
                                 {QStringLiteral("--code-page=1251")},
                                 "1250",
                                 "\xCF\xF0\xE8",
                                 "\xD0\x9F\xD1\x80\xD0\xB8"}),
    test::RowName());

TEST_F(DlmxViaTest, TextTheCodePageLacksIsRefusedAndAnUnknownCodePageIsAUsageError)
{
    Json json = Json::parse(RecordToJson(m_meter.record()));
    json["InfoText"] = "\xD0\x9F\xD1\x80\xD0\xB8";
    WriteAll(path("cyrillic.json"), json.dump(2));
    const Outcome refused = Dlmx(
        {QStringLiteral("write"), path("cyrillic.json"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(refused.exitCode, 2) << Describe(refused);
    EXPECT_NE(refused.err.find("holds a character that Windows-1252 does not have"),
              std::string::npos)
        << refused.err;
    const Outcome unknown =
        Dlmx({QStringLiteral("read"), QStringLiteral("--code-page"), QStringLiteral("99999"),
              QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(unknown.exitCode, 2) << Describe(unknown);
    EXPECT_NE(unknown.err.find("not a code page"), std::string::npos) << unknown.err;
    EXPECT_TRUE(m_meter.commands().empty()) << "nothing reached the meter";
}

TEST_F(DlmxViaTest, ALinkLostDuringTheReadExits4)
{
    m_meter.Script(CmdReadParameters, MeterFault::Close());
    const Outcome read = Dlmx({QStringLiteral("read"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(read.exitCode, 4) << Describe(read);
    EXPECT_NE(read.err.find("Connection lost or unrecoverable transmission error."),
              std::string::npos);
    EXPECT_TRUE(read.out.empty());
}

// A place where nothing listens: its --via, and the virtual meter's option that would listen
// there.
struct NobodyPlace
{
    QString via;
    QString start;
};

struct NobodyCase
{
    const char* name;
    // Makes the place; a descriptor to keep open while dlmx runs goes to kept.
    std::function<NobodyPlace(const QTemporaryDir&, int& kept)> arrange;
    const char* reason; // the system's words
};

class DlmxNobodyListensTest : public testing::TestWithParam<NobodyCase>
{
protected:
    ~DlmxNobodyListensTest() override
    {
        if (m_kept >= 0) {
            ::close(m_kept);
        }
    }

    QTemporaryDir m_dir;
    int m_kept = -1;
};

// No meter's address and no Bluetooth reason: the socket itself, the system's reason and what
// to start there.
TEST_P(DlmxNobodyListensTest, SaysNothingListensThereWithTheSystemsReasonAndExits4)
{
    const NobodyPlace place = GetParam().arrange(m_dir, m_kept);
    const Outcome read = Dlmx({QStringLiteral("read"), QStringLiteral("--via"), place.via});
    EXPECT_EQ(read.exitCode, 4) << Describe(read);
    EXPECT_TRUE(read.out.empty());
    EXPECT_EQ(read.err, "dlmx: nothing listens on " + place.via.toStdString() + " (" +
                            GetParam().reason +
                            "). Start the virtual meter there first: mmp-virtual-meter " +
                            place.start.toStdString() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Places, DlmxNobodyListensTest,
    testing::Values(
        NobodyCase{"NoSocketAtThePath",
                   [](const QTemporaryDir& dir, int&) {
                       const QString socket = dir.filePath(QStringLiteral("nobody.sock"));
                       return NobodyPlace{QStringLiteral("unix:") + socket,
                                          QStringLiteral("--socket ") + socket};
                   },
                   "No such file or directory"},
        NobodyCase{"SocketLeftBehindByAMeterThatEnded",
                   [](const QTemporaryDir& dir, int&) {
                       const std::string socket =
                           dir.filePath(QStringLiteral("old.sock")).toStdString();
                       sockaddr_un address{};
                       address.sun_family = AF_UNIX;
                       std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
                       const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                       EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
                                 0);
                       ::close(fd);
                       return NobodyPlace{QString::fromStdString("unix:" + socket),
                                          QString::fromStdString("--socket " + socket)};
                   },
                   "Connection refused"},
        // A port of our own, bound but not listening: nobody else takes it meanwhile.
        NobodyCase{
            "TcpPortNobodyListensOn",
            [](const QTemporaryDir&, int& kept) {
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                kept = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                socklen_t size = sizeof address;
                EXPECT_EQ(::bind(kept, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                EXPECT_EQ(::getsockname(kept, reinterpret_cast<sockaddr*>(&address), &size), 0);
                const QString port = QString::number(ntohs(address.sin_port));
                return NobodyPlace{QStringLiteral("tcp:127.0.0.1:") + port,
                                   QStringLiteral("--tcp ") + port};
            },
            "Connection refused"}),
    test::RowName());

// A virtual meter behind --via is found at once: no search to wait for, also on a terminal.
TEST_F(DlmxViaTest, SaysNothingOfASearchOnATerminal)
{
    Terminal terminal;
    const Outcome read =
        Dlmx({QStringLiteral("read"), QStringLiteral("--via"), m_socket.via()}, 60s, &terminal);
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_EQ(read.err, "");
}

// ---- Uploading ---------------------------------------------------------------------------

TEST_F(DlmxViaTest, UploadSendsTheTrimmedInnerRecordsWithPlainProgressLines)
{
    WriteAll(path("data.hex"), ":020000040000FA\r\n"
                               "  :10000000214601360121470136007EFE09D2190140\t\r\n"
                               ":100010002146017E17C20001FF5F16002148011928 \r\n"
                               "\t:0400200001020304F2\r\n"
                               ":0100240005D6\r\n"
                               ":00000001FF\r\n");
    const Outcome upload =
        Dlmx({QStringLiteral("upload"), path("data.hex"), QStringLiteral("--via"), m_socket.via()});
    ASSERT_EQ(upload.exitCode, 0) << Describe(upload);
    EXPECT_EQ(m_meter.uploadedRecords(),
              (std::vector<std::string>{":10000000214601360121470136007EFE09D2190140",
                                        ":100010002146017E17C20001FF5F16002148011928",
                                        ":0400200001020304F2", ":0100240005D6"}));
    EXPECT_NE(upload.err.find("dlmx: uploading 4 records\n"), std::string::npos) << upload.err;
    EXPECT_NE(upload.err.find("dlmx: uploaded 4/4 records in "), std::string::npos) << upload.err;
}

// A data file that check accepts with warnings: a record checksum, a byte count.
constexpr const char* kWarnedDataFile = ":020000040000FA\n"
                                        ":0100000041BF\n"
                                        ":0200000041BD\n"
                                        ":00000006FA\n"
                                        ":0100240005D6\n"
                                        ":0000000AF6\n";

// What check warns about is said before the upload, in check's words, and does not stop it.
TEST_F(DlmxViaTest, UploadSaysChecksWarningsFirstAndStillUploads)
{
    WriteAll(path("data.hex"), kWarnedDataFile);
    const Outcome check = Dlmx({QStringLiteral("check"), path("data.hex")});
    ASSERT_EQ(check.exitCode, 0) << Describe(check);
    const std::string warnings = check.err.substr(0, check.err.rfind(": accepted:"));
    const std::string firstWarning = path("data.hex").toStdString() +
                                     ":2: warning: record checksum is 0xBF; its other bytes want "
                                     "0xBE\n";
    ASSERT_TRUE(warnings.starts_with(firstWarning)) << check.err;
    const std::string warningLines = warnings.substr(0, warnings.rfind('\n') + 1);

    const Outcome upload =
        Dlmx({QStringLiteral("upload"), path("data.hex"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(upload.exitCode, 0) << Describe(upload);
    EXPECT_TRUE(upload.err.starts_with(warningLines + "dlmx: uploading 4 records\n")) << upload.err;
    EXPECT_EQ(m_meter.uploadedRecords().size(), 4u);
}

TEST_F(DlmxViaTest, UploadOfAnInvalidFileNeverConnects)
{
    WriteAll(path("data.hex"), ":00000001FF\r\n:00000001FF\r\n:0000 0001FF\r\n");
    const Outcome upload =
        Dlmx({QStringLiteral("upload"), path("data.hex"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(upload.exitCode, 1) << Describe(upload);
    EXPECT_NE(upload.err.find(path("data.hex").toStdString() + ":3: error: Invalid INHX32 file"),
              std::string::npos)
        << upload.err;
    EXPECT_EQ(m_meter.frameCount(), 0u);
}

TEST_F(DlmxViaTest, ARecordTheMeterRefusesEndsTheUploadWith1)
{
    m_meter.Script(CmdUploadRecord, MeterFault::Proper());
    m_meter.Script(CmdUploadRecord, MeterFault::Refuse(0x15));
    WriteAll(path("data.hex"), ":00000001FF\n:00000001FF\n:00000001FF\n:00000001FF\n"
                               ":00000001FF\n:00000001FF\n");
    const Outcome upload =
        Dlmx({QStringLiteral("upload"), path("data.hex"), QStringLiteral("--via"), m_socket.via()});
    EXPECT_EQ(upload.exitCode, 1) << Describe(upload);
    EXPECT_NE(upload.err.find("refused record 2 of 4: it answered 0x15"), std::string::npos)
        << upload.err;
}

// ---- Checking ----------------------------------------------------------------------------

TEST_F(DlmxViaTest, CheckWarnsWithLineNumbersAndGivesTheWindowsVerdict)
{
    const std::string file = path("data.hex").toStdString();
    WriteAll(path("data.hex"), kWarnedDataFile);
    const Outcome accepted = Dlmx({QStringLiteral("check"), path("data.hex")});
    EXPECT_EQ(accepted.exitCode, 0) << Describe(accepted);
    EXPECT_EQ(accepted.err,
              file + ":2: warning: record checksum is 0xBF; its other bytes want 0xBE\n" + file +
                  ":3: warning: byte count 0x02 (2) does not match the 1 data bytes on the "
                  "line\n" +
                  file + ":4: warning: unknown record type 0x06\n" + file +
                  ":6: warning: unknown record type 0x0A\n" + file +
                  ":6: warning: no end-of-file record (type 01)\n" + file +
                  ": accepted: 4 records to upload, 5 warnings\n");

    WriteAll(path("data.hex"), ":00000001FF\n:00000001FF\n:00000001FF\n:00000001FF\n:00000001FF\n"
                               ":00000001FF\n:00000001FF\n");
    const Outcome refused = Dlmx({QStringLiteral("check"), path("data.hex")});
    EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
    EXPECT_EQ(refused.err, file + ": error: Invalid INHX32 file (7 lines, but a data file has "
                                  "4 n + 2 lines: 6, 10, 14, ...)\n");
}

// ---- The command line --------------------------------------------------------------------

TEST(DlmxCommandLineTest, HelpNamesEveryCommandAndExitCode)
{
    const Outcome help = Dlmx({QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0);
    for (const char* command :
         {"scan", "read", "write", "upload", "forget", "check", "doctor", "history"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
        const Outcome commandHelp = Dlmx({QString::fromLatin1(command), QStringLiteral("--help")});
        EXPECT_EQ(commandHelp.exitCode, 0) << command;
        EXPECT_NE(commandHelp.out.find("Exit codes:"), std::string::npos) << command;
    }
    for (const char* code : {"  0  done", "  1  the meter or the file refused", "  2  usage",
                             "  3  no Bluetooth radio", "  4  the link", "  5  history"}) {
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
    }
    const Outcome writeHelp = Dlmx({QStringLiteral("write"), QStringLiteral("--help")});
    EXPECT_NE(writeHelp.out.find("--force"), std::string::npos) << writeHelp.out;
}

// The help of the commands that search and check says what BlueZ does; dlmx.exe says what
// Windows does (tests/cli/dlmx_windows_test.py).
TEST(DlmxCommandLineTest, HelpDescribesBluezsSearchAndChecks)
{
    const Outcome scanHelp = Dlmx({QStringLiteral("scan"), QStringLiteral("--help")});
    EXPECT_NE(scanHelp.out.find("in BlueZ's order"), std::string::npos) << scanHelp.out;
    EXPECT_EQ(scanHelp.out.find("Windows"), std::string::npos) << scanHelp.out;
    const Outcome doctorHelp = Dlmx({QStringLiteral("doctor"), QStringLiteral("--help")});
    EXPECT_NE(doctorHelp.out.find("--rfkill"), std::string::npos) << doctorHelp.out;
    EXPECT_NE(doctorHelp.out.find("pairing agent"), std::string::npos) << doctorHelp.out;
    EXPECT_EQ(doctorHelp.out.find("bthprops.cpl"), std::string::npos) << doctorHelp.out;
}

struct UsageCase
{
    const char* name;
    QStringList arguments;
    const char* says = nullptr; // a part of the message, where its words matter
};

class DlmxUsageTest : public testing::TestWithParam<UsageCase>
{
};

TEST_P(DlmxUsageTest, Exits2)
{
    const Outcome run = Dlmx(GetParam().arguments);
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_FALSE(run.err.empty());
    EXPECT_TRUE(run.out.empty());
    if (GetParam().says != nullptr) {
        EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    }
    // A PIN is a secret, also one that is refused.
    const qsizetype pin = GetParam().arguments.indexOf(QStringLiteral("--pin"));
    if (pin >= 0 && !GetParam().arguments.value(pin + 1).isEmpty()) {
        EXPECT_EQ(run.err.find(GetParam().arguments.value(pin + 1).toStdString()),
                  std::string::npos)
            << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, DlmxUsageTest,
    testing::Values(
        UsageCase{"NoCommand", {}}, UsageCase{"UnknownCommand", {QStringLiteral("erase")}},
        UsageCase{"UnknownOption", {QStringLiteral("read"), QStringLiteral("--all")}},
        UsageCase{"AddressNotAnAddress",
                  {QStringLiteral("read"), QStringLiteral("--address"),
                   QStringLiteral("5C:F3:70:01:02")}},
        UsageCase{"ForgetWithoutAnAddress", {QStringLiteral("forget")}},
        UsageCase{"ForgetOfNoAddress",
                  {QStringLiteral("forget"), QStringLiteral("meter")},
                  "not a Bluetooth address like 5C:F3:70:01:02:03"},
        UsageCase{"ViaNeitherUnixNorTcp",
                  {QStringLiteral("read"), QStringLiteral("--via"), QStringLiteral("com3")}},
        UsageCase{"FormatUnknown",
                  {QStringLiteral("read"), QStringLiteral("--format"), QStringLiteral("xml")}},
        UsageCase{"WriteWithoutFile", {QStringLiteral("write")}},
        UsageCase{"WriteOfAFileThatIsNot",
                  {QStringLiteral("write"), QStringLiteral("/nonexistent/record.json")}},
        UsageCase{"CheckOfAFileThatIsNot",
                  {QStringLiteral("check"), QStringLiteral("/nonexistent/data.hex")}},
        UsageCase{
            "PinLongerThan16",
            {QStringLiteral("read"), QStringLiteral("--pin"), QStringLiteral("12345678901234567")}},
        UsageCase{"PinEmpty", {QStringLiteral("read"), QStringLiteral("--pin"), QString()}},
        UsageCase{"PinOnScan",
                  {QStringLiteral("scan"), QStringLiteral("--pin"), QStringLiteral("0000")}},
        UsageCase{
            "ScanOfNoSeconds",
            {QStringLiteral("scan"), QStringLiteral("--seconds"), QStringLiteral("0")},
            "--seconds: wanted a number of seconds greater than 0 and at most 86400, not 0\n"},
        UsageCase{
            "SearchOfNegativeSeconds",
            {QStringLiteral("read"), QStringLiteral("--search-seconds"), QStringLiteral("-1")},
            "--search-seconds: wanted a number of seconds greater than 0 and at most 86400, not "
            "-1\n"},
        UsageCase{
            "InquiryOfNoNumber",
            {QStringLiteral("read"), QStringLiteral("--inquiry-seconds"), QStringLiteral("ten")},
            "--inquiry-seconds: wanted a number of seconds greater than 0 and at most 86400, not "
            "ten\n"}),
    test::RowName());

// ---- mmp-virtual-meter on a TCP port ------------------------------------------------------

TEST(DlmxTcpTest, ReadsTheVirtualMeterOnALoopbackPort)
{
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("record.hex"));
    WriteAll(record, WireText(Awkward()));
    QProcess meter;
    meter.start(QStringLiteral(MMP_VIRTUAL_METER),
                {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--record"), record});
    ASSERT_TRUE(meter.waitForReadyRead(10'000));
    const QString line = QString::fromLatin1(meter.readLine()).trimmed();
    const QString prefix = QStringLiteral("mmp-virtual-meter: listening on 127.0.0.1:");
    ASSERT_TRUE(line.startsWith(prefix)) << line.toStdString();
    const QString port = line.mid(prefix.size());

    const Outcome read = Dlmx({QStringLiteral("read"), QStringLiteral("--via"),
                               QStringLiteral("tcp:127.0.0.1:") + port, QStringLiteral("--format"),
                               QStringLiteral("hex")});
    EXPECT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_EQ(read.out, WireText(Awkward()) + "\n");
    meter.terminate();
    EXPECT_TRUE(meter.waitForFinished(10'000));
}

// ---- Against the fake BlueZ --------------------------------------------------------------

const QString kFirst = QStringLiteral("5C:F3:70:01:02:03");     // hci0
const QString kSecond = QStringLiteral("5C:F3:70:0A:0B:0C");    // hci1
const QString kThird = QStringLiteral("5C:F3:70:0D:0E:0F");     // hci1, seen by the inquiry
const QString kUnpowered = QStringLiteral("5C:F3:70:99:99:99"); // on a radio switched off
const QString kMeterName = QString::fromUtf8(DeviceName);

QString Node(const QString& address)
{
    return QStringLiteral("dev_") + QString(address).replace(QLatin1Char(':'), QLatin1Char('_'));
}

// Two powered radios with three meters and their look-alikes, and a radio switched off.
class DlmxBluezTest : public testing::Test
{
protected:
    DlmxBluezTest()
    {
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_bluez.addDevice(QStringLiteral("hci0"), kFirst, kMeterName);
        m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("5C:F3:70:00:00:01"),
                          QStringLiteral("velmor-dlmx20k"));
        m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("5C:F3:70:00:00:02"), QString());
        m_bluez.addAdapter(QStringLiteral("hci1"));
        m_bluez.addDevice(QStringLiteral("hci1"), QStringLiteral("5C:F3:70:00:00:03"),
                          kMeterName + QLatin1Char(' '));
        m_bluez.addDevice(QStringLiteral("hci1"), kSecond, kMeterName);
        m_bluez.addDevice(QStringLiteral("hci1"), QStringLiteral("5C:F3:70:00:00:04"),
                          QStringLiteral("Velmor-DLMX20"));
        m_bluez.addInquiryDevice(QStringLiteral("hci1"), kThird, kMeterName);
        const QString off = m_bluez.addAdapter(QStringLiteral("hci2"));
        m_bluez.addDevice(QStringLiteral("hci2"), kUnpowered, kMeterName);
        m_bluez.setProperty(off, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Powered"),
                            false);
        WriteAll(recordPath(), WireText(Awkward()));
        m_bluez.setMeterCommand({QStringLiteral("--record"), recordPath(),
                                 QStringLiteral("--state"), statePath(), QStringLiteral("--log"),
                                 logPath()});
    }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.hex")); }
    QString statePath() const { return m_dir.filePath(QStringLiteral("state.hex")); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("meter.log")); }
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The devices that ConnectProfile was called for, in order.
    QStringList connected()
    {
        QStringList nodes;
        for (const QString& event : m_bluez.events()) {
            if (event.startsWith(QStringLiteral("ConnectProfile "))) {
                nodes << event.section(QLatin1Char(' '), 1, 1);
            }
        }
        return nodes;
    }

    static QStringList Fast(QStringList arguments)
    {
        return arguments << QStringLiteral("--inquiry-seconds") << QStringLiteral("0.1");
    }

    QTemporaryDir m_dir;
    FakeBluez m_bluez;
};

TEST_F(DlmxBluezTest, ScanListsExactlyTheMetersOfThePoweredRadiosInBluezOrder)
{
    const Outcome scan =
        Dlmx({QStringLiteral("scan"), QStringLiteral("--seconds"), QStringLiteral("0.1")});
    ASSERT_EQ(scan.exitCode, 0) << Describe(scan);
    EXPECT_EQ(scan.out, (kFirst + QStringLiteral("\thci0\tVelmor-DLMX20k\n") + kSecond +
                         QStringLiteral("\thci1\tVelmor-DLMX20k\n") + kThird +
                         QStringLiteral("\thci1\tVelmor-DLMX20k\n"))
                            .toStdString());
    EXPECT_TRUE(connected().isEmpty());
}

TEST_F(DlmxBluezTest, VerboseScanWritesTheCallsToBluezToStandardError)
{
    const Outcome scan = Dlmx({QStringLiteral("scan"), QStringLiteral("--verbose"),
                               QStringLiteral("--seconds"), QStringLiteral("0.1")});
    ASSERT_EQ(scan.exitCode, 0) << Describe(scan);
    EXPECT_NE(scan.err.find("mmp.bluetooth: D-Bus org.bluez /org/bluez/hci0 "
                            "org.bluez.Adapter1.StartDiscovery -> done"),
              std::string::npos)
        << scan.err;
}

TEST_F(DlmxBluezTest, AddressReachesTheChosenMeterAndNoOther)
{
    const Outcome read = Dlmx(Fast({QStringLiteral("read"), QStringLiteral("--address"), kThird}));
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_TRUE(RecordFromJson(read.out).record);
    EXPECT_EQ(connected(), QStringList{Node(kThird)});
}

TEST_F(DlmxBluezTest, ReadThenWriteOfTheUnchangedFileStoresTheBytesThatWereRead)
{
    const Outcome read =
        Dlmx(Fast({QStringLiteral("read"), QStringLiteral("--output"), path("backup.json")}));
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    const Outcome write = Dlmx(Fast({QStringLiteral("write"), path("backup.json")}));
    ASSERT_EQ(write.exitCode, 0) << Describe(write);
    EXPECT_EQ(ReadAll(logPath()), "13 1\n19 1\n13 1\n12 517\n19 1\n");
    EXPECT_EQ(ReadAll(statePath()), WireText(Awkward()) + "\n");
    // Without an address, the first meter found, as the window takes it.
    EXPECT_EQ(connected(), (QStringList{Node(kFirst), Node(kFirst)}));
}

TEST_F(DlmxBluezTest, VerifyStaysWithTheMeterItWroteAndCatchesOneThatKeepsItsRecord)
{
    Json json = Json::parse(RecordToJson(Awkward()));
    json["CalibrationCoefficient"] = 1234;
    WriteAll(path("new.json"), json.dump());
    const Outcome stored =
        Dlmx(Fast({QStringLiteral("write"), path("new.json"), QStringLiteral("--verify")}));
    EXPECT_EQ(stored.exitCode, 0) << Describe(stored);
    EXPECT_EQ(connected(), (QStringList{Node(kFirst), Node(kFirst)}));

    m_bluez.setMeterCommand(
        {QStringLiteral("--record"), recordPath(), QStringLiteral("--keep-record")});
    m_bluez.clearEvents();
    const Outcome kept =
        Dlmx(Fast({QStringLiteral("write"), path("new.json"), QStringLiteral("--verify"),
                   QStringLiteral("--address"), kSecond}));
    EXPECT_EQ(kept.exitCode, 1) << Describe(kept);
    EXPECT_NE(kept.err.find("differing fields: CalibrationCoefficient, BlockChecksum"),
              std::string::npos)
        << kept.err;
    EXPECT_EQ(connected(), (QStringList{Node(kSecond), Node(kSecond)}));
}

TEST_F(DlmxBluezTest, AMeterNotInRangeGives3AfterTheSearchTime)
{
    const Outcome read = Dlmx(Fast({QStringLiteral("read"), QStringLiteral("--address"), kUnpowered,
                                    QStringLiteral("--search-seconds"), QStringLiteral("2")}));
    EXPECT_EQ(read.exitCode, 3) << Describe(read);
    EXPECT_NE(read.err.find("was not found in 2 s"), std::string::npos) << read.err;
    EXPECT_GE(read.elapsed, 2s);
    EXPECT_TRUE(connected().isEmpty());
}

TEST(DlmxNoRadioTest, NoRadioGives3AtOnce)
{
    FakeBluez bluez;
    ASSERT_TRUE(bluez.running());
    const Outcome read = Dlmx({QStringLiteral("read")});
    EXPECT_EQ(read.exitCode, 3) << Describe(read);
    EXPECT_NE(read.err.find("BT module not enabled or not installed"), std::string::npos);
    EXPECT_LT(read.elapsed, 15s);
    const Outcome scan = Dlmx({QStringLiteral("scan")});
    EXPECT_EQ(scan.exitCode, 3) << Describe(scan);
}

// ---- One meter on the fake BlueZ, as real meters and PCs let a connection down ------------

const QString kMeter = QStringLiteral("00:1A:7D:DA:71:13"); // FakeBluez::addMeter's

// Another program that holds the Serial Port profile: a client of its own on the bus.
class OtherProgram
{
public:
    OtherProgram()
        : m_bus(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"),
                                              QStringLiteral("other-program")))
    {
    }
    ~OtherProgram() { QDBusConnection::disconnectFromBus(QStringLiteral("other-program")); }

    // BlueZ takes the UUID as it is written: another program may spell it in upper case.
    void
    holdSerialPort(const QString& uuid = QStringLiteral("00001101-0000-1000-8000-00805f9b34fb"))
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez"),
            QStringLiteral("org.bluez.ProfileManager1"), QStringLiteral("RegisterProfile"));
        call << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/other/serial"))) << uuid
             << QVariantMap{{QStringLiteral("Role"), QStringLiteral("client")}};
        const QDBusMessage reply = m_bus.call(call);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        m_holding = true;
    }
    bool holding() const { return m_holding; }

private:
    QDBusConnection m_bus;
    bool m_holding = false;
};

class DlmxOneMeterTest : public testing::Test
{
protected:
    DlmxOneMeterTest()
    {
        m_device = m_bluez.addMeter();
        m_bluez.setPageTimeout(0.2);
        WriteAll(recordPath(), WireText(Awkward()));
        m_bluez.setMeterCommand({QStringLiteral("--record"), recordPath()});
    }

    QString recordPath() const { return m_dir.filePath(QStringLiteral("record.hex")); }

    static QStringList Fast(QStringList arguments)
    {
        return arguments << QStringLiteral("--inquiry-seconds") << QStringLiteral("0.1")
                         << QStringLiteral("--search-seconds") << QStringLiteral("10");
    }

    QTemporaryDir m_dir;
    FakeBluez m_bluez;
    QString m_device;
    OtherProgram m_other;
};

struct FailedOpenCase
{
    const char* name;
    std::function<void(FakeBluez&, const QString& device, OtherProgram&)> arrange;
    bool addressGiven;
    const char* reason; // the window's words for it
};

class DlmxFailedOpenTest : public DlmxOneMeterTest,
                           public testing::WithParamInterface<FailedOpenCase>
{
};

// Every failed open says which meter, why and what to do, and exits 4; the meter's address
// is the one tried, also when it was given.
TEST_P(DlmxFailedOpenTest, SaysWhyAndWhatToDoAndExits4)
{
    GetParam().arrange(m_bluez, m_device, m_other);
    QStringList arguments{QStringLiteral("read")};
    if (GetParam().addressGiven) {
        arguments << QStringLiteral("--address") << kMeter;
    }
    const Outcome read = Dlmx(Fast(arguments));
    EXPECT_EQ(read.exitCode, 4) << Describe(read);
    EXPECT_TRUE(read.out.empty());
    EXPECT_NE(read.err.find("dlmx: the link to the meter " + kMeter.toStdString() +
                            " could not be opened. " + GetParam().reason),
              std::string::npos)
        << read.err;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, DlmxFailedOpenTest,
    testing::Values(FailedOpenCase{"NoSerialPortService",
                                   [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                                       bluez.setNoSerialPort(device);
                                   },
                                   true, "The device offers no Serial Port service."},
                    FailedOpenCase{"MeterSwitchedOff",
                                   [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                                       bluez.setMeterOff(device, true);
                                   },
                                   false, "The meter does not answer. Switch the meter on"},
                    FailedOpenCase{"MeterSwitchedOffAtTheGivenAddress",
                                   [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                                       bluez.setMeterOff(device, true);
                                   },
                                   true, "The meter does not answer."},
                    FailedOpenCase{"ProfileHeldByAnotherProgram",
                                   [](FakeBluez&, const QString&, OtherProgram& other) {
                                       other.holdSerialPort();
                                   },
                                   true, "Another program holds the meter's Serial Port service."},
                    FailedOpenCase{"AdapterSwitchedOffMeanwhile",
                                   [](FakeBluez& bluez, const QString&, OtherProgram&) {
                                       bluez.setConnectFailures(2, QStringLiteral("NotReady"));
                                   },
                                   false, "The Bluetooth radio is switched off."},
                    FailedOpenCase{"MeterRefusesTheConnection",
                                   [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                                       bluez.setConnectError(device,
                                                             QStringLiteral("ECONNREFUSED"));
                                   },
                                   true,
                                   "The connection was refused: the meter may be connected to "
                                   "another PC or phone"},
                    FailedOpenCase{"MeterLeavesMidPairing",
                                   [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                                       bluez.setPairStatus(device, QStringLiteral("TIMEOUT"));
                                   },
                                   true,
                                   "Pairing broke off: the meter went out of range or stopped "
                                   "answering. Keep the meter switched on"},
                    FailedOpenCase{"PcSideFault",
                                   [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                                       bluez.setConnectError(device, QStringLiteral("EIO"));
                                   },
                                   false, "Bluetooth on this PC failed to set the link up."},
                    FailedOpenCase{
                        "MeterAsksForAPinAndNoneIsGiven",
                        [](FakeBluez& bluez, const QString& device, OtherProgram&) {
                            bluez.setPin(device, QStringLiteral("1234"));
                        },
                        true,
                        "The meter asks for a PIN to pair, and none was given. Give the meter's "
                        "PIN with --pin PIN, e.g. --pin 0000"}),
    test::RowName());

// The meter was reset, or paired with another PC: dlmx says so and what to do, and --repair
// does it: the old pairing goes, the meter is found again and paired anew with the PIN.
TEST_F(DlmxOneMeterTest, LostPairingIsSaidAndMendedWithRepair)
{
    m_bluez.setPin(m_device, QStringLiteral("1234"));
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeter);
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), kMeter, QStringLiteral("Velmor-DLMX20k"));
    m_bluez.setKeyLost(m_device);
    const QStringList read{QStringLiteral("read"), QStringLiteral("--pin"), QStringLiteral("1234")};
    const Outcome told = Dlmx(Fast(read));
    EXPECT_EQ(told.exitCode, 4) << Describe(told);
    EXPECT_NE(told.err.find("dlmx: the link to the meter " + kMeter.toStdString() +
                            " could not be opened. The meter no longer knows this PC's pairing"),
              std::string::npos)
        << told.err;
    EXPECT_NE(told.err.find("Run dlmx again with --repair"), std::string::npos) << told.err;
    EXPECT_TRUE(m_bluez.events().filter(QStringLiteral("RemoveDevice")).isEmpty());

    const Outcome mended = Dlmx(Fast(read + QStringList{QStringLiteral("--repair")}));
    ASSERT_EQ(mended.exitCode, 0) << Describe(mended);
    EXPECT_TRUE(RecordFromJson(mended.out).record) << mended.out;
    EXPECT_NE(mended.err.find("no longer knows this PC's pairing: removing it here and pairing "
                              "again"),
              std::string::npos)
        << mended.err;
    EXPECT_EQ(mended.err.find("1234"), std::string::npos) << mended.err;
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("RemoveDevice")),
              QStringList{QStringLiteral("RemoveDevice hci0 dev_00_1A_7D_DA_71_13")});
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("Pair ")).size(), 1);
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("RequestPinCode")).size(), 1);
}

TEST_F(DlmxOneMeterTest, ForgetRemovesThePairingOrSaysThereIsNone)
{
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeter);
    const Outcome forgot = Dlmx({QStringLiteral("forget"), kMeter});
    EXPECT_EQ(forgot.exitCode, 0) << Describe(forgot);
    EXPECT_NE(forgot.err.find("the pairing with " + kMeter.toStdString() + " is removed"),
              std::string::npos)
        << forgot.err;
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("RemoveDevice")),
              QStringList{QStringLiteral("RemoveDevice hci0 dev_00_1A_7D_DA_71_13")});

    const Outcome again = Dlmx({QStringLiteral("forget"), kMeter.toLower()});
    EXPECT_EQ(again.exitCode, 3) << Describe(again);
    EXPECT_NE(again.err.find("knows no device " + kMeter.toStdString() +
                             ": there is no pairing to remove"),
              std::string::npos)
        << again.err;
}

// A meter without extended inquiry response whose name request failed stays nameless: read
// says how many such devices the search saw and what to do, scan --all lists them, and read
// --address reaches the meter without its name.
TEST_F(DlmxOneMeterTest, NamelessDevicesAreSaidListedAndReachedByAddress)
{
    m_bluez.removeDevice(m_device);
    m_bluez.setDiscoveryTimings(0.3, 0.1, 60);
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), kMeter, QStringLiteral("Velmor-DLMX20k"));
    m_bluez.failNameRequests(m_device, 1);
    const Outcome read =
        Dlmx({QStringLiteral("read"), QStringLiteral("--inquiry-seconds"), QStringLiteral("0.1"),
              QStringLiteral("--search-seconds"), QStringLiteral("2")});
    EXPECT_EQ(read.exitCode, 3) << Describe(read);
    EXPECT_NE(read.err.find("dlmx: no meter found in 2 s. The search saw 1 Bluetooth device that "
                            "did not tell its name"),
              std::string::npos)
        << read.err;
    EXPECT_NE(read.err.find("dlmx scan --all"), std::string::npos) << read.err;
    EXPECT_NE(read.err.find("dlmx read --address ADDRESS"), std::string::npos) << read.err;

    const Outcome scan = Dlmx({QStringLiteral("scan"), QStringLiteral("--all"),
                               QStringLiteral("--seconds"), QStringLiteral("0.5")});
    EXPECT_EQ(scan.exitCode, 3) << Describe(scan);
    EXPECT_EQ(scan.out, kMeter.toStdString() + "\thci0\t\n");
    const Outcome plain =
        Dlmx({QStringLiteral("scan"), QStringLiteral("--seconds"), QStringLiteral("0.5")});
    EXPECT_TRUE(plain.out.empty()) << plain.out;

    const Outcome reached =
        Dlmx(Fast({QStringLiteral("read"), QStringLiteral("--address"), kMeter}));
    ASSERT_EQ(reached.exitCode, 0) << Describe(reached);
    EXPECT_TRUE(RecordFromJson(reached.out).record) << reached.out;
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("NameRequestFailed")).size(), 1);
}

struct PinCase
{
    const char* name;
    const char* pin;
    int exitCode;
    const char* says; // on standard error; nothing: the record on standard output
};

class DlmxPinTest : public DlmxOneMeterTest, public testing::WithParamInterface<PinCase>
{
};

// The meter's PIN is given once, through dlmx's own agent; a wrong one is not tried again, and
// no PIN is ever printed.
TEST_P(DlmxPinTest, PairsWithThePinGivenOrSaysWhyNot)
{
    m_bluez.setPin(m_device, QStringLiteral("1234"));
    const Outcome read = Dlmx(Fast(
        {QStringLiteral("read"), QStringLiteral("--pin"), QString::fromLatin1(GetParam().pin)}));
    EXPECT_EQ(read.exitCode, GetParam().exitCode) << Describe(read);
    if (GetParam().says == nullptr) {
        EXPECT_TRUE(RecordFromJson(read.out).record) << read.out;
    } else {
        EXPECT_NE(read.err.find(GetParam().says), std::string::npos) << read.err;
    }
    EXPECT_EQ(read.err.find(GetParam().pin), std::string::npos) << read.err;
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("RequestPinCode")).size(), 1)
        << m_bluez.events().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Pins, DlmxPinTest,
    testing::Values(PinCase{"Right", "1234", 0, nullptr},
                    PinCase{"Wrong", "9876", 4,
                            "could not be opened. The meter refused to pair: the PIN was wrong"}),
    test::RowName());

struct SspCase
{
    const char* name;
    const char* capability; // the meter's, for Secure Simple Pairing
    QStringList options;
    int exitCode;
    const char* says; // on standard error
    const char* agentCall;
};

class DlmxSspTest : public DlmxOneMeterTest, public testing::WithParamInterface<SspCase>
{
};

// A meter that pairs by Secure Simple Pairing is answered without asking anybody: the passkey it
// shows from --pin, a passkey to compare only with --confirm (else dlmx says what to do), a
// passkey to type on the meter printed.
TEST_P(DlmxSspTest, AnswersFromTheCommandLineOrSaysWhichOptionIsMissing)
{
    m_bluez.setSsp(m_device, QString::fromLatin1(GetParam().capability), 12345, 0.3);
    const Outcome read = Dlmx(Fast(QStringList{QStringLiteral("read")} + GetParam().options));
    EXPECT_EQ(read.exitCode, GetParam().exitCode) << Describe(read);
    EXPECT_EQ(RecordFromJson(read.out).record.has_value(), GetParam().exitCode == 0) << read.out;
    EXPECT_NE(read.err.find(GetParam().says), std::string::npos) << read.err;
    EXPECT_EQ(m_bluez.events().filter(QString::fromLatin1(GetParam().agentCall)).size(), 1)
        << m_bluez.events().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("Pair ")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ssp, DlmxSspTest,
    testing::Values(
        SspCase{"PasskeyFromPin",
                "DisplayOnly",
                {QStringLiteral("--pin"), QStringLiteral("012345")},
                0,
                "",
                "RequestPasskey"},
        SspCase{"NoPasskeyGiven",
                "DisplayOnly",
                {},
                4,
                "could not be opened. The meter asks for the passkey it shows to pair, and --pin "
                "gave none. Give the passkey the meter shows with --pin PASSKEY",
                "RequestPasskey"},
        SspCase{"ConfirmedWithConfirm",
                "DisplayYesNo",
                {QStringLiteral("--confirm")},
                0,
                "dlmx: confirmed the passkey 012345 for the meter 00:1A:7D:DA:71:13 (--confirm)",
                "RequestConfirmation"},
        SspCase{"NeverConfirmedWithoutConfirm",
                "DisplayYesNo",
                {QStringLiteral("--pin"), QStringLiteral("012345")},
                4,
                "could not be opened. The meter asks to confirm that it shows the passkey 012345, "
                "and --confirm was not given. Run dlmx again with --confirm",
                "RequestConfirmation"},
        SspCase{"PasskeyToTypeIsPrinted",
                "KeyboardOnly",
                {},
                0,
                "dlmx: type 012345 on the meter 00:1A:7D:DA:71:13 to pair with it",
                "DisplayPasskey"}),
    test::RowName());

struct PairedMeterCase
{
    const char* name;
    bool addressGiven;
    bool off;
    int exitCode;
    // The calls of the search and the link, in order, up to the end of the first open.
    QStringList firstCalls;
};

class DlmxPairedMeterTest : public DlmxOneMeterTest,
                            public testing::WithParamInterface<PairedMeterCase>
{
};

// A meter paired before is tried before any inquiry, also when its address is given; when it
// does not answer, the search goes on, finds it again and tells why it cannot be reached.
TEST_P(DlmxPairedMeterTest, IsTriedBeforeAnyInquiry)
{
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeter);
    m_bluez.setMeterOff(m_device, GetParam().off);
    m_bluez.clearEvents();
    QStringList arguments{QStringLiteral("read")};
    if (GetParam().addressGiven) {
        arguments << QStringLiteral("--address") << kMeter;
    }
    const Outcome read = Dlmx(Fast(arguments));
    EXPECT_EQ(read.exitCode, GetParam().exitCode) << Describe(read);
    QStringList calls;
    for (const QString& event : m_bluez.events()) {
        if (event.startsWith(QStringLiteral("StartDiscovery")) ||
            event.startsWith(QStringLiteral("ConnectProfile"))) {
            calls << event.section(QLatin1Char(' '), 0, 1);
        }
    }
    EXPECT_EQ(calls.mid(0, GetParam().firstCalls.size()), GetParam().firstCalls)
        << calls.join(QLatin1Char('\n')).toStdString();
    if (GetParam().off) {
        EXPECT_EQ(calls.filter(QStringLiteral("ConnectProfile")).size(), 3);
        EXPECT_NE(read.err.find("dlmx: the link to the meter " + kMeter.toStdString() +
                                " could not be opened. The meter does not answer."),
                  std::string::npos)
            << read.err;
    }
}

const QString kConnectMeter = QStringLiteral("ConnectProfile ") + Node(kMeter);

INSTANTIATE_TEST_SUITE_P(
    Meters, DlmxPairedMeterTest,
    testing::Values(
        PairedMeterCase{"Answering", false, false, 0, {kConnectMeter}},
        PairedMeterCase{"AnsweringAtTheGivenAddress", true, false, 0, {kConnectMeter}},
        PairedMeterCase{
            "SwitchedOff", false, true, 4, {kConnectMeter, QStringLiteral("StartDiscovery hci0")}},
        PairedMeterCase{"SwitchedOffAtTheGivenAddress",
                        true,
                        true,
                        4,
                        {kConnectMeter, QStringLiteral("StartDiscovery hci0")}}),
    test::RowName());

// A meter without extended inquiry response is known by name only after the radio's full
// inquiry and a name request: the default scan waits for both.
TEST_F(DlmxOneMeterTest, ScanByDefaultWaitsForTheNamesThatComeAfterTheInquiry)
{
    const QString late = QStringLiteral("5C:F3:70:0D:0E:0F");
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), late, kMeterName);
    const Outcome scan = Dlmx({QStringLiteral("scan")});
    ASSERT_EQ(scan.exitCode, 0) << Describe(scan);
    EXPECT_NE(scan.out.find((late + QStringLiteral("\thci0\tVelmor-DLMX20k\n")).toStdString()),
              std::string::npos)
        << scan.out;
    EXPECT_GE(scan.elapsed, 12s);
}

// ---- What a person at a terminal sees while dlmx searches ---------------------------------

struct SearchNoticeCase
{
    const char* name;
    QStringList options; // of read
    bool terminal;
    const char* says; // the line on standard error; nothing: no word of the search
};

class DlmxSearchNoticeTest : public DlmxOneMeterTest,
                             public testing::WithParamInterface<SearchNoticeCase>
{
};

// On a terminal dlmx says what it looks for and the longest it looks: the search time and the
// round under way when it ends, by default 20 s and 3.84 s. Scripts reading standard error get
// only their lines.
TEST_P(DlmxSearchNoticeTest, SaysOnATerminalWhatItSearchesForAndForHowLong)
{
    Terminal terminal;
    const Outcome read = Dlmx(QStringList{QStringLiteral("read")} + GetParam().options, 60s,
                              GetParam().terminal ? &terminal : nullptr);
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_TRUE(RecordFromJson(read.out).record) << read.out;
    if (GetParam().says != nullptr) {
        EXPECT_TRUE(read.err.starts_with(GetParam().says)) << read.err;
    } else {
        EXPECT_EQ(read.err.find("searching"), std::string::npos) << read.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DlmxSearchNoticeTest,
    testing::Values(SearchNoticeCase{"DefaultTimesOnATerminal",
                                     {},
                                     true,
                                     "dlmx: searching for Velmor-DLMX20k for up to 23.9 s...\n"},
                    SearchNoticeCase{
                        "GivenAddressAndTimesOnATerminal",
                        {QStringLiteral("--address"), kMeter, QStringLiteral("--search-seconds"),
                         QStringLiteral("10"), QStringLiteral("--inquiry-seconds"),
                         QStringLiteral("0.1")},
                        true,
                        "dlmx: searching for Velmor-DLMX20k 00:1A:7D:DA:71:13 for up to 10.1 "
                        "s...\n"},
                    SearchNoticeCase{"NotATerminal",
                                     {QStringLiteral("--inquiry-seconds"), QStringLiteral("0.1")},
                                     false,
                                     nullptr}),
    test::RowName());

// ---- dlmx doctor -------------------------------------------------------------------------

struct RfkillEntry
{
    const char* name;
    bool soft;
    bool hard;
};

struct DoctorCase
{
    const char* name;
    FakeBluez::Start start;
    std::function<void(FakeBluez&, OtherProgram&)> arrange;
    std::vector<RfkillEntry> rfkill;
    int exitCode;
    std::vector<const char*> lines; // each the start of a line of its output
};

class DlmxDoctorTest : public testing::TestWithParam<DoctorCase>
{
protected:
    // The kernel's switches as /sys/class/rfkill lists them, beside one that is no Bluetooth
    // switch at all.
    QString rfkillFolder()
    {
        std::vector<RfkillEntry> entries = GetParam().rfkill;
        entries.push_back({"phy0", true, true});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const QString entry = m_dir.filePath(QStringLiteral("rfkill%1").arg(i));
            QDir().mkpath(entry);
            const bool wifi = i + 1 == entries.size();
            WriteAll(entry + QStringLiteral("/type"), wifi ? "wlan\n" : "bluetooth\n");
            WriteAll(entry + QStringLiteral("/name"), std::string(entries[i].name) + "\n");
            WriteAll(entry + QStringLiteral("/soft"), entries[i].soft ? "1\n" : "0\n");
            WriteAll(entry + QStringLiteral("/hard"), entries[i].hard ? "1\n" : "0\n");
        }
        return m_dir.path();
    }

    QTemporaryDir m_dir;
};

TEST_P(DlmxDoctorTest, SaysOkOrTheProblemAndItsRemedyPerCheck)
{
    FakeBluez bluez(GetParam().start);
    OtherProgram other;
    GetParam().arrange(bluez, other);
    const Outcome doctor =
        Dlmx({QStringLiteral("doctor"), QStringLiteral("--rfkill"), rfkillFolder()});
    EXPECT_EQ(doctor.exitCode, GetParam().exitCode) << Describe(doctor);
    for (const char* line : GetParam().lines) {
        EXPECT_NE(("\n" + doctor.out).find(std::string("\n") + line), std::string::npos)
            << line << "\n"
            << Describe(doctor);
    }
    if (GetParam().start == FakeBluez::Start::Bluez) {
        // No probe agent, which BlueZ would have made the default one for a moment.
        EXPECT_EQ(bluez.events().filter(QStringLiteral("RegisterAgent")), QStringList{});
        // Nothing of the doctor's stays registered: the window and dlmx find BlueZ as before.
        EXPECT_EQ(bluez.defaultAgent(), QString());
        if (!other.holding()) {
            other.holdSerialPort();
        }
    }
}

const auto kPairedMeter = [](FakeBluez& bluez, OtherProgram&) {
    bluez.addMeter();
    bluez.pairDevice(QStringLiteral("hci0"), kMeter);
};

INSTANTIATE_TEST_SUITE_P(
    Settings, DlmxDoctorTest,
    testing::Values(
        DoctorCase{"AllWell",
                   FakeBluez::Start::Bluez,
                   kPairedMeter,
                   {{"hci0", false, false}},
                   0,
                   {"BlueZ: OK", "radio hci0 ", "Serial Port profile: OK",
                    "pairing agent: OK (this program pairs a meter through its own agent",
                    "meter 00:1A:7D:DA:71:13 on hci0: OK (paired"}},
        DoctorCase{"BluezNotRunning",
                   FakeBluez::Start::BusOnly,
                   [](FakeBluez&, OtherProgram&) {},
                   {{"hci0", false, false}},
                   1,
                   {"BlueZ: Not running: org.bluez is not on the system bus. Start it: sudo "
                    "systemctl start bluetooth",
                    "rfkill switch hci0: OK (not blocked)"}},
        DoctorCase{
            "NoRadio",
            FakeBluez::Start::Bluez,
            [](FakeBluez&, OtherProgram&) {},
            {},
            3,
            {"BlueZ: OK", "radio: BlueZ knows no Bluetooth radio.", "meters: OK (none remembered"}},
        DoctorCase{"AdapterSwitchedOff",
                   FakeBluez::Start::Bluez,
                   [](FakeBluez& bluez, OtherProgram&) {
                       bluez.addMeter();
                       bluez.setPowered(QStringLiteral("hci0"), false);
                   },
                   {{"hci0", false, false}},
                   1,
                   {"radio hci0 00:01:02:03:04:05: Switched off (Powered is false). Switch it "
                    "on: bluetoothctl power on",
                    "meter 00:1A:7D:DA:71:13 on hci0: OK (not paired"}},
        DoctorCase{"ProfileHeld",
                   FakeBluez::Start::Bluez,
                   [](FakeBluez& bluez, OtherProgram& other) {
                       bluez.addMeter();
                       other.holdSerialPort();
                   },
                   {},
                   1,
                   {"radio hci0 00:01:02:03:04:05: OK (powered)",
                    "Serial Port profile: Another program holds the meter's Serial Port "
                    "service. Close the other program"}},
        // Registered as written, connected in any case: that program takes the meter's link.
        DoctorCase{"ProfileHeldInUpperCase",
                   FakeBluez::Start::Bluez,
                   [](FakeBluez& bluez, OtherProgram& other) {
                       bluez.addMeter();
                       other.holdSerialPort(QStringLiteral("00001101-0000-1000-8000-00805F9B34FB"));
                   },
                   {},
                   1,
                   {"Serial Port profile: Another program holds the meter's Serial Port "
                    "service. Close the other program"}},
        DoctorCase{"RadioSoftBlocked",
                   FakeBluez::Start::Bluez,
                   kPairedMeter,
                   {{"hci0", true, false}},
                   1,
                   {"radio hci0 00:01:02:03:04:05: Blocked by rfkill (soft block). Unblock it: "
                    "rfkill unblock bluetooth"}},
        DoctorCase{"PcSwitchHardBlocked",
                   FakeBluez::Start::Bluez,
                   kPairedMeter,
                   {{"hci0", false, false}, {"tpacpi_bluetooth_sw", false, true}},
                   1,
                   {"radio hci0 00:01:02:03:04:05: OK (powered, not blocked)",
                    "rfkill switch tpacpi_bluetooth_sw: Blocked by a switch or key of the PC"}}),
    test::RowName());

} // namespace
} // namespace mmp::test
