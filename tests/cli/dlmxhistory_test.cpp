// dlmx's service history, run as a user runs it: every read, write, verify and upload leaves
// its event with the meter's exact bytes, `dlmx history` lists them for people and programs,
// and `dlmx history show ID --before` gives `dlmx write` what a meter held before a change.
// Against a virtual meter behind a Unix socket and against the fake BlueZ, with the history in
// a temporary SQLite file, a store that cannot be written, and a real PostgreSQL server.

#include "cli/recordjson.h"
#include "history/historyrecorder.h"
#include "history/historyspool.h"
#include "history/historystore.h"
#include "tests/support/dlmxrun.h"
#include "tests/support/fakebluez.h"
#include "tests/support/postgresserver.h"
#include "tests/support/silentserver.h"
#include "tests/support/testnames.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace mmp::test {
namespace {

using Json = nlohmann::json;

// A data file of four records, which the virtual meter takes.
constexpr const char* kDataFile = ":020000040000FA\r\n"
                                  ":10000000214601360121470136007EFE09D2190140\r\n"
                                  ":100010002146017E17C20001FF5F16002148011928\r\n"
                                  ":0400200001020304F2\r\n"
                                  ":0100240005D6\r\n"
                                  ":00000001FF\r\n";

// Gives the digest as 64 lower-case hex digits, the form in which an upload event and the JSON
// list hold it. The string goes in by its length, so the CR LF pairs of a data file count towards
// the digest too.
std::string Sha256Of(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Events hold a record as wire bytes, so expectations about them are put in that form as well and
// compared byte for byte, not field by field.
ParamWireBytes Wire(const ParamBlock& record)
{
    return ToWireBytes(Checked(record));
}

// The record of a JSON text, as a write sends it.
ParamBlock FromJson(const std::string& text)
{
    const RecordParse parse = RecordFromJson(text);
    // A text that does not parse fails the test but does not stop it: gtest's fatal ASSERT macros
    // cannot be used in a function that returns a value. The caller then goes on with a default
    // record.
    EXPECT_TRUE(parse.record) << parse.error;
    return parse.record.value_or(ParamBlock{});
}

std::string HostName()
{
    // The buffer starts as zeros and the call gets one byte less than its size, because
    // gethostname need not end a name with a null when it has to cut it. The last byte therefore
    // stays a terminator.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// RFC 4180 as a reader takes it: quoted fields with doubled quotes, CRLF between records.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    // A scanner with one state, inside or outside quotes. A field is closed by a comma or CRLF, a
    // row by CRLF alone. The text 1,"a ""b""" followed by CRLF gives one row with the fields 1 and
    // a "b".
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote has to be looked for before the closing one. Tested the other way
            // round, the first quote of a pair would end the field and the second would open it
            // again, and the quote character itself would be lost.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                // Inside quotes a comma or a line break is data, which is why the separators are
                // tested only outside them.
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // A moved-from string is valid but has no guaranteed value, so it is cleared before
            // the next field is gathered in it. The row below is treated the same way.
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            // Steps over the LF; the loop's own increment steps over the CR.
            ++i;
        } else if (c == '\r' || c == '\n') {
            ADD_FAILURE() << "a bare line break at " << i << ": " << text;
            return rows;
        } else {
            field += c;
        }
    }
    // The last CRLF has just emptied both, so anything left here is a record that was begun and
    // not ended. It is not among the rows returned.
    EXPECT_TRUE(field.empty() && row.empty()) << "the last line has no CRLF";
    return rows;
}

// A virtual meter behind --via, and a history in this test's own folder: the SQLite file that
// MMP_HISTORY names, the spool under XDG_DATA_HOME.
class DlmxHistoryTest : public DlmxViaTest
{
protected:
    // dlmx takes both places from the environment, so they are set before a test can run it. A
    // test that wants another history calls useHistory again.
    DlmxHistoryTest()
    {
        useHistory(path("history.sqlite3"));
        qputenv("XDG_DATA_HOME", path("data").toLocal8Bit());
    }
    // The environment belongs to the whole test process. Without this, a later test that sets no
    // history of its own would still be pointed into this test's folder.
    ~DlmxHistoryTest() override
    {
        qputenv("MMP_HISTORY", DefaultTestHistory().toLocal8Bit());
        qputenv("XDG_DATA_HOME", QFileInfo(DefaultTestHistory()).path().toLocal8Bit());
    }

    void useHistory(const QString& location)
    {
        m_location = location;
        qputenv("MMP_HISTORY", location.toLocal8Bit());
    }
    // The spool of the history in use, under this test's XDG_DATA_HOME: one file still.
    QString spool() const
    {
        return QString::fromStdString(HistorySpoolOf(m_location.toStdString()).string());
    }
    QString dataFolder() const
    {
        return path("data") + QStringLiteral("/moisture-meter-programmer");
    }

    // dlmx with the meter's socket.
    Outcome Run(QStringList arguments)
    {
        // The list is a copy, so adding the socket leaves the caller's arguments as they were. The
        // history commands talk to no meter and are run through Dlmx without it.
        return Dlmx(arguments << QStringLiteral("--via") << m_socket.via());
    }
    Outcome Write(const QString& file, bool verify)
    {
        QStringList arguments{QStringLiteral("write"), file};
        if (verify) {
            arguments << QStringLiteral("--verify");
        }
        return Run(arguments);
    }
    // The events as the store holds them, oldest first.
    std::vector<HistoryEvent> events()
    {
        // The store is opened anew for each call, so a test sees what earlier runs of dlmx left
        // there. A store that does not open becomes a test failure and an empty list, and the
        // caller's check of the count then ends the test before it indexes into the list.
        try {
            return OpenHistoryStore(m_location.toStdString())->Events({});
        } catch (const HistoryError& error) {
            ADD_FAILURE() << error.what();
            return {};
        }
    }
    // A record file of the meter's record with a new serial number and text.
    QString changedRecordFile(const char* name, int serial)
    {
        // Starts from what the meter holds now, so the fields not set below stay equal to the
        // meter's. Call it after setRecord, otherwise the file is built on another record.
        Json json = Json::parse(RecordToJson(m_meter.record()));
        json["SerialNo"] = serial;
        json["InfoText"] = "after service";
        WriteAll(path(name), json.dump(2));
        return path(name);
    }

    // The value last given to useHistory: a file path or a PostgreSQL URI.
    QString m_location;
};

// ---- What is kept --------------------------------------------------------------------------

TEST_F(DlmxHistoryTest, ReadKeepsTheRecordAsTheMeterHoldsItWithWhereAndWho)
{
    // This record's serial number is 0xBEEF, 48879 in decimal. That is above 32767, so it comes
    // back intact only if it is handled as an unsigned 16-bit number all the way into the store
    // and out again.
    m_meter.setRecord(Awkward());
    const auto before = std::chrono::system_clock::now();
    const Outcome read = Run({QStringLiteral("read")});
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_EQ(read.err, "");

    const std::vector<HistoryEvent> kept = events();
    ASSERT_EQ(kept.size(), 1u);
    const HistoryEvent& event = kept[0];
    EXPECT_EQ(event.kind, HistoryKind::Read);
    EXPECT_EQ(event.record, Wire(Awkward()));
    EXPECT_EQ(event.serial, std::optional<std::uint16_t>(0xBEEF));
    // A read changes nothing on the meter, so there is no earlier record to keep. An empty value
    // here is what makes show --before refuse such an event.
    EXPECT_FALSE(event.before);
    EXPECT_EQ(event.station, HostName());
    // Who runs the tests is not known here, so it is only checked that some name was kept.
    EXPECT_FALSE(event.operatorName.empty());
    // The start time is cut to whole microseconds and given a second of slack, so that a time kept
    // less finely than the clock counts does not seem to lie before the run.
    EXPECT_GE(event.time,
              std::chrono::floor<std::chrono::microseconds>(before) - std::chrono::seconds(1));
    EXPECT_LE(event.time, std::chrono::system_clock::now());

    // --no-history: nothing more.
    const Outcome unkept = Run({QStringLiteral("read"), QStringLiteral("--no-history")});
    // The option must not cost the user the read itself: the run still succeeds and the count
    // stays at the one event from before.
    ASSERT_EQ(unkept.exitCode, 0) << Describe(unkept);
    EXPECT_EQ(events().size(), 1u);
}

// One row sets how the meter behaves and how dlmx is called, then what must come of it. In the
// third row the meter acknowledges but keeps its old record, so the write looks good and only the
// verify finds out.
struct WriteCase
{
    const char* name;
    bool keepRecord; // the meter acknowledges but keeps its old record
    bool verify;
    int exitCode;
    // In the order in which they happen. Every write is preceded by a read of the old record, and
    // --verify adds a second read and the verdict.
    std::vector<HistoryKind> kinds;
    // Empty when the run has no --verify. The test then leaves alone the third and fourth events,
    // which do not exist.
    std::optional<bool> verified; // the verify event's acknowledged
};

class DlmxHistoryWriteTest : public DlmxHistoryTest, public testing::WithParamInterface<WriteCase>
{
};

// The record sent and the one read before it on the same link, byte for byte; the verify's read
// back and whether it matched.
TEST_P(DlmxHistoryWriteTest, KeepsTheRecordSentTheOneBeforeAndTheVerify)
{
    // The meter gets its record before the new file is made, because changedRecordFile copies the
    // fields it does not change from the meter.
    m_meter.setRecord(Awkward());
    m_meter.setKeepRecord(GetParam().keepRecord);
    const QString file = changedRecordFile("new.json", 77);
    const ParamWireBytes sent = ToWireBytes(FromJson(ReadAll(file)));

    const Outcome write = Write(file, GetParam().verify);
    // Not fatal, so a wrong exit code does not hide what the history kept, which is checked next.
    EXPECT_EQ(write.exitCode, GetParam().exitCode) << Describe(write);

    const std::vector<HistoryEvent> kept = events();
    std::vector<HistoryKind> kinds;
    for (const HistoryEvent& event : kept) {
        kinds.push_back(event.kind);
    }
    // Fatal, because the lines below index into the events. Equal kinds also prove the count: two
    // events without --verify, four with it.
    ASSERT_EQ(kinds, GetParam().kinds);
    EXPECT_EQ(kept[0].record, Wire(Awkward()));
    const HistoryEvent& written = kept[1];
    EXPECT_EQ(written.record, sent);
    // The bytes from before the change are in the write event itself, not only in the read that
    // precedes it. A restore therefore needs just the one event's id.
    EXPECT_EQ(written.before, Wire(Awkward()));
    EXPECT_EQ(written.acknowledged, std::optional<bool>(true));
    EXPECT_EQ(written.serial, std::optional<std::uint16_t>(77));
    EXPECT_EQ(written.address, kept[0].address);
    if (GetParam().verified) {
        const HistoryEvent& readBack = kept[2];
        const HistoryEvent& verify = kept[3];
        // Taken from the meter rather than from the file. When the meter kept its old record this
        // is Awkward() and not what was sent, so both later events must show the old bytes, and
        // the verify is false although the write before it was acknowledged.
        const ParamWireBytes held = ToWireBytes(m_meter.record());
        EXPECT_EQ(readBack.record, held);
        EXPECT_EQ(verify.record, held);
        EXPECT_EQ(verify.acknowledged, GetParam().verified);
        // The kept outcome is text that the user was shown on standard error in that run, so the
        // history and the terminal tell the same story.
        EXPECT_NE(write.err.find(verify.outcome), std::string::npos) << verify.outcome << "\n"
                                                                     << write.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meters, DlmxHistoryWriteTest,
    testing::Values(
        WriteCase{"Written", false, false, 0, {HistoryKind::Read, HistoryKind::Write}, {}},
        WriteCase{"WrittenAndVerified",
                  false,
                  true,
                  0,
                  {HistoryKind::Read, HistoryKind::Write, HistoryKind::Read, HistoryKind::Verify},
                  true},
        WriteCase{"VerifyFindsTheOldRecord",
                  true,
                  true,
                  1,
                  {HistoryKind::Read, HistoryKind::Write, HistoryKind::Read, HistoryKind::Verify},
                  false}),
    test::RowName());

// A record the meter refused is kept too, as sent and not acknowledged, with the meter's answer.
TEST_F(DlmxHistoryTest, ARefusedWriteIsKeptAsNotAcknowledged)
{
    m_meter.setRecord(Awkward());
    // The refusal is scripted for the write command alone. The read that comes first is answered
    // as usual, which is why the event can still hold the record from before.
    m_meter.Script(CmdWriteParameters, MeterFault::Refuse(0x15));
    const QString file = changedRecordFile("new.json", 78);
    const Outcome write = Write(file, false);
    ASSERT_EQ(write.exitCode, 1) << Describe(write);

    const std::vector<HistoryEvent> kept = events();
    // A read and a write, although the write failed: the event is kept whatever the meter answers.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].kind, HistoryKind::Write);
    EXPECT_EQ(kept[1].acknowledged, std::optional<bool>(false));
    EXPECT_EQ(kept[1].record, ToWireBytes(FromJson(ReadAll(file))));
    EXPECT_EQ(kept[1].before, Wire(Awkward()));
    EXPECT_NE(kept[1].outcome.find("0x15"), std::string::npos) << kept[1].outcome;
}

struct UploadCase
{
    const char* name;
    bool refuseSecond;
    int exitCode;
    // Counts the records the meter took. With the second of four refused it is 1, not 2, while the
    // event's recordCount stays 4.
    std::size_t recordsSent;
};

class DlmxHistoryUploadTest : public DlmxHistoryTest, public testing::WithParamInterface<UploadCase>
{
};

TEST_P(DlmxHistoryUploadTest, KeepsTheFileItsDigestAndTheRecordsSent)
{
    if (GetParam().refuseSecond) {
        // The scripted answers are used up in order, one for each record sent. The proper one has
        // to come first, or the refusal would meet the first record and recordsSent would be 0.
        m_meter.Script(CmdUploadRecord, MeterFault::Proper());
        m_meter.Script(CmdUploadRecord, MeterFault::Refuse(0x15));
    }
    WriteAll(path("data.hex"), kDataFile);
    const Outcome upload = Run({QStringLiteral("upload"), path("data.hex")});
    ASSERT_EQ(upload.exitCode, GetParam().exitCode) << Describe(upload);

    const std::vector<HistoryEvent> kept = events();
    // An upload is preceded by a read as well, which ties it to a meter: the last check of this
    // test compares the two addresses.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].kind, HistoryKind::Read);
    const HistoryEvent& event = kept[1];
    EXPECT_EQ(event.kind, HistoryKind::Upload);
    // Only the name is compared, which leaves open how the folder part of the path is written.
    EXPECT_EQ(QFileInfo(QString::fromStdString(event.file)).fileName(), QStringLiteral("data.hex"));
    EXPECT_EQ(event.fileSha256, Sha256Of(kDataFile));
    EXPECT_EQ(event.recordsSent, GetParam().recordsSent);
    // The file has six lines, but the extended address line at its start and the end-of-file line
    // carry no data and are not counted.
    EXPECT_EQ(event.recordCount, 4u);
    // An upload counts as acknowledged only when the meter took the whole file; one refused record
    // makes it false, in step with the exit code.
    EXPECT_EQ(event.acknowledged, std::optional<bool>(GetParam().exitCode == 0));
    EXPECT_EQ(event.address, kept[0].address);
}

INSTANTIATE_TEST_SUITE_P(Answers, DlmxHistoryUploadTest,
                         testing::Values(UploadCase{"EveryRecordAcknowledged", false, 0, 4},
                                         UploadCase{"SecondRecordRefused", true, 1, 1}),
                         test::RowName());

// ---- Restoring -----------------------------------------------------------------------------

class DlmxRestoreTest : public DlmxHistoryTest, public testing::WithParamInterface<const char*>
{
};

// dlmx history show ID --before > old && dlmx write old --verify: the meter holds again, byte
// for byte, what it held before the change.
TEST_P(DlmxRestoreTest, ShowBeforeThenWriteGivesTheMeterItsOldRecord)
{
    m_meter.setRecord(Awkward());
    const Outcome change = Write(changedRecordFile("new.json", 79), true);
    ASSERT_EQ(change.exitCode, 0) << Describe(change);
    const ParamBlock changed = m_meter.record();
    const ParamBlock old = Awkward();
    // Makes sure that the change reached the meter. Had it not, the meter would still hold the old
    // record and the comparison after the restore would prove nothing.
    ASSERT_NE(std::memcmp(&changed, &old, sizeof changed), 0);

    // The store hands out the ids, so the write is found by its kind. There has been one write so
    // far, and 0 stands for none found.
    std::int64_t writeId = 0;
    for (const HistoryEvent& event : events()) {
        if (event.kind == HistoryKind::Write) {
            writeId = event.id;
        }
    }
    ASSERT_NE(writeId, 0);
    const QString format = QString::fromLatin1(GetParam());
    const Outcome show =
        Dlmx({QStringLiteral("history"), QStringLiteral("show"), QString::number(writeId),
              QStringLiteral("--before"), QStringLiteral("--format"), format});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    // Standard output must be the record and nothing else, and standard error empty, since a user
    // redirects the output straight into a file for dlmx write.
    EXPECT_EQ(show.err, "");
    if (format == QStringLiteral("hex")) {
        EXPECT_EQ(show.out, WireText(Awkward()) + "\n");
    } else {
        EXPECT_EQ(show.out, RecordToJson(Awkward()));
    }
    // The name has no suffix and is the same for both formats, so write has only the contents to
    // tell JSON from hex by.
    WriteAll(path("old"), show.out);

    const Outcome restore = Write(path("old"), true);
    ASSERT_EQ(restore.exitCode, 0) << Describe(restore);
    const ParamBlock held = m_meter.record();
    EXPECT_EQ(std::memcmp(&held, &old, sizeof held), 0);

    // Without --before: the record the write sent.
    const Outcome sent = Dlmx({QStringLiteral("history"), QStringLiteral("show"),
                               QString::number(writeId), QStringLiteral("--format"), format});
    // The restore has meanwhile added a write of its own with the old record. The first write's id
    // must still give what that write sent, serial number 79.
    ASSERT_EQ(sent.exitCode, 0) << Describe(sent);
    const RecordParse parse = ParseRecordFile(sent.out);
    ASSERT_TRUE(parse.record) << parse.error;
    EXPECT_EQ(parse.record->SerialNo, 79);
}

INSTANTIATE_TEST_SUITE_P(Formats, DlmxRestoreTest, testing::Values("json", "hex"),
                         [](const testing::TestParamInfo<const char*>& row) {
                             return std::string(row.param);
                         });

struct ShowFaultCase
{
    const char* name;
    // Called with the test's folder once the events exist. Left empty, the fixture's own history
    // stays in use.
    std::function<QString(const QString& folder)> location; // MMP_HISTORY
    // READ, UPLOAD and MISSING are placeholders, since the ids are known only once the test has
    // run. The expected text uses the same three.
    QStringList arguments;                                  // after "history"
    int exitCode;
    // Looked for anywhere in standard error, so a row may give just the start of a message whose
    // end varies, such as the reason why a store cannot be opened.
    const char* says;
};

class DlmxHistoryShowFaultTest : public DlmxHistoryTest,
                                 public testing::WithParamInterface<ShowFaultCase>
{
};

// One read and one upload are in the history (events 1 to 3); what is not there, or cannot be
// read, says so and exits with its own code, printing nothing on standard output.
TEST_P(DlmxHistoryShowFaultTest, SaysWhatIsMissingAndExitsWithItsCode)
{
    // The events are made while the history still works. A fault in this test then comes from the
    // arguments or from the location set later, not from the upload.
    WriteAll(path("data.hex"), kDataFile);
    ASSERT_EQ(Run({QStringLiteral("upload"), path("data.hex")}).exitCode, 0);
    const std::vector<HistoryEvent> kept = events();
    ASSERT_EQ(kept.size(), 2u);
    QStringList arguments = GetParam().arguments;
    arguments.replaceInStrings(QStringLiteral("READ"), QString::number(kept[0].id));
    arguments.replaceInStrings(QStringLiteral("UPLOAD"), QString::number(kept[1].id));
    // Well above the newest id, so no event has it.
    arguments.replaceInStrings(QStringLiteral("MISSING"), QString::number(kept[1].id + 100));
    if (GetParam().location) {
        useHistory(GetParam().location(m_dir.path()));
    }

    const Outcome show = Dlmx(QStringList{QStringLiteral("history")} + arguments);
    EXPECT_EQ(show.exitCode, GetParam().exitCode) << Describe(show);
    // Nothing may reach standard output on a failure, or a redirected show would leave something
    // in the file that could be taken for a record.
    EXPECT_EQ(show.out, "");
    std::string says = GetParam().says;
    // The match is case-sensitive, so just the capitals are replaced: with a read whose id is 1,
    // "event READ (read)" becomes "event 1 (read)" and the kind in brackets stays.
    says = std::regex_replace(says, std::regex("MISSING"), std::to_string(kept[1].id + 100));
    says = std::regex_replace(says, std::regex("READ"), std::to_string(kept[0].id));
    says = std::regex_replace(says, std::regex("UPLOAD"), std::to_string(kept[1].id));
    EXPECT_NE(show.err.find(says), std::string::npos) << says << "\n" << show.err;
}

QString NotADatabase(const QString& folder)
{
    const QString file = folder + QStringLiteral("/notes.txt");
    // The file needs contents: SQLite takes an empty file for a new, empty database, while 4096
    // bytes of x lack the header a database starts with.
    WriteAll(file, std::string(4096, 'x'));
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DlmxHistoryShowFaultTest,
    testing::Values(
        ShowFaultCase{"UnknownId",
                      {},
                      {QStringLiteral("show"), QStringLiteral("MISSING")},
                      1,
                      "dlmx: no event MISSING in "},
        ShowFaultCase{"BeforeOfARead",
                      {},
                      {QStringLiteral("show"), QStringLiteral("READ"), QStringLiteral("--before")},
                      1,
                      "dlmx: event READ (read) holds no record from before it: only a write "
                      "does\n"},
        ShowFaultCase{"RecordOfAnUpload",
                      {},
                      {QStringLiteral("show"), QStringLiteral("UPLOAD")},
                      1,
                      "dlmx: event UPLOAD (upload) holds no record\n"},
        ShowFaultCase{"StoreThatIsNoDatabase",
                      NotADatabase,
                      {QStringLiteral("show"), QStringLiteral("READ")},
                      5,
                      "dlmx: history unavailable: "},
        ShowFaultCase{"ListOfAStoreThatIsNoDatabase",
                      NotADatabase,
                      {QStringLiteral("--format"), QStringLiteral("json")},
                      5,
                      "dlmx: history unavailable: "},
        ShowFaultCase{
            "ServerThatIsNotThere",
            [](const QString&) { return QStringLiteral("postgresql://127.0.0.1:1/history"); },
            {QStringLiteral("show"), QStringLiteral("READ")},
            5,
            "dlmx: history unavailable: "},
        ShowFaultCase{"IdThatIsNoNumber",
                      {},
                      {QStringLiteral("show"), QStringLiteral("seventeen")},
                      2,
                      "ID"}),
    test::RowName());

// ---- The list ------------------------------------------------------------------------------

// A read, a write --verify that gives the meter another serial number, and an upload: seven
// events of one meter.
class DlmxHistoryListTest : public DlmxHistoryTest
{
protected:
    // The order fixes the indexes used below: 0 is the single read; 1 to 4 are the read, write,
    // read and verify of the change; 5 and 6 are the read and the upload. Events 0 and 1 still
    // have serial number 0xBEEF. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        m_meter.setRecord(Awkward());
        ASSERT_EQ(Run({QStringLiteral("read")}).exitCode, 0);
        ASSERT_EQ(Write(changedRecordFile("new.json", 4242), true).exitCode, 0);
        // The comma and the quotes in the name are there for the CSV test, which needs a field
        // that cannot be written without quoting.
        WriteAll(path("data, \"quoted\".hex"), kDataFile);
        ASSERT_EQ(Run({QStringLiteral("upload"), path("data, \"quoted\".hex")}).exitCode, 0);
    }

    Outcome List(QStringList arguments = {})
    {
        return Dlmx(QStringList{QStringLiteral("history")} + arguments);
    }
};

TEST_F(DlmxHistoryListTest, JsonIsAnArrayOfEventsWithWhatAppliesToEachKind)
{
    const Outcome list = List({QStringLiteral("--format"), QStringLiteral("json")});
    ASSERT_EQ(list.exitCode, 0) << Describe(list);
    const Json json = Json::parse(list.out);
    ASSERT_TRUE(json.is_array());
    std::vector<std::string> kinds;
    for (const Json& event : json) {
        kinds.push_back(event.at("kind"));
        // These keys are present whatever the kind. The ones that depend on it are checked in both
        // directions further down.
        for (const char* key : {"id", "time", "kind", "address", "serial", "station", "operator"}) {
            EXPECT_TRUE(event.contains(key)) << key << " in " << event.dump();
        }
        // ISO 8601 in UTC with a closing Z. The fraction may be missing, as a time can fall on a
        // whole second.
        EXPECT_TRUE(std::regex_match(event.at("time").get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
            << event.at("time");
        EXPECT_EQ(event.at("station"), HostName());
        // Compares two truths, so the key must be there for a write, verify or upload and must be
        // absent, not null or false, for a read.
        EXPECT_EQ(event.contains("acknowledged"), event.at("kind") != "read") << event.dump();
        EXPECT_EQ(event.contains("sha256"), event.at("kind") == "upload") << event.dump();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"read", "read", "write", "read", "verify", "read",
                                               "upload"}));
    EXPECT_EQ(json[0].at("serial"), 0xBEEF);
    // A write is listed under the serial number it sends, although the meter still had 0xBEEF when
    // the write began.
    EXPECT_EQ(json[2].at("serial"), 4242);
    EXPECT_EQ(json[2].at("acknowledged"), true);
    EXPECT_EQ(json[4].at("acknowledged"), true);
    const Json& upload = json[6];
    EXPECT_EQ(upload.at("sha256"), Sha256Of(kDataFile));
    EXPECT_EQ(upload.at("records"), 4);
    EXPECT_TRUE(upload.at("file").get<std::string>().ends_with("data, \"quoted\".hex"))
        << upload.dump();

    // The ids that show takes, in order.
    std::int64_t last = 0;
    // Starting from 0 and strictly rising, so the ids are positive, unique and in the order of the
    // list.
    for (const Json& event : json) {
        EXPECT_GT(event.at("id").get<std::int64_t>(), last);
        last = event.at("id");
    }
}

TEST_F(DlmxHistoryListTest, CsvHasAHeaderAndTheJsonsValuesQuotedAsRfc4180Says)
{
    const Outcome csv = List({QStringLiteral("--format"), QStringLiteral("csv")});
    ASSERT_EQ(csv.exitCode, 0) << Describe(csv);
    // Listing adds no event, so this second run describes the same seven events as the CSV, and
    // row i + 1 belongs to element i.
    const Json json = Json::parse(List({QStringLiteral("--format"), QStringLiteral("json")}).out);
    const auto rows = ParseCsv(csv.out);
    ASSERT_EQ(rows.size(), json.size() + 1);
    const std::vector<std::string>& header = rows[0];
    EXPECT_EQ(header, (std::vector<std::string>{"id", "time", "kind", "address", "serial",
                                                "station", "operator", "acknowledged", "outcome",
                                                "file", "sha256", "records", "recordCount"}));
    for (std::size_t i = 0; i < json.size(); ++i) {
        ASSERT_EQ(rows[i + 1].size(), header.size());
        for (std::size_t column = 0; column < header.size(); ++column) {
            const std::string& key = header[column];
            const std::string& cell = rows[i + 1][column];
            // A key that JSON leaves out must still have its column, with an empty cell: a read's
            // row, for instance, has nothing under acknowledged and sha256. Without it the later
            // cells would move under the wrong headers.
            if (!json[i].contains(key)) {
                EXPECT_EQ(cell, "") << key;
            } else if (json[i].at(key).is_string()) {
                // Strings are compared without JSON's own quotes and escapes. Numbers and booleans
                // are compared as JSON writes them, such as 4242 or true.
                EXPECT_EQ(cell, json[i].at(key).get<std::string>()) << key;
            } else {
                EXPECT_EQ(cell, json[i].at(key).dump()) << key;
            }
        }
    }
    // The file name's comma and quotes are inside one quoted field.
    EXPECT_NE(csv.out.find(R"(data, ""quoted"".hex")"), std::string::npos) << csv.out;
}

TEST_F(DlmxHistoryListTest, TableAlignsItsColumnsAndFiltersBySerialOrAddress)
{
    const Outcome table = List();
    ASSERT_EQ(table.exitCode, 0) << Describe(table);
    std::vector<std::string> lines;
    std::istringstream stream(table.out);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 8u) << table.out;
    EXPECT_TRUE(lines[0].starts_with("ID")) << lines[0];
    // Every column starts where its header does.
    for (const char* column : {"TIME (UTC)", "KIND", "ADDRESS", "DETAIL"}) {
        const std::size_t at = lines[0].find(column);
        ASSERT_NE(at, std::string::npos) << column;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i][at - 1], ' ') << column << "\n" << table.out;
            EXPECT_NE(lines[i][at], ' ') << column << "\n" << table.out;
        }
    }
    EXPECT_NE(lines[3].find(" write "), std::string::npos) << lines[3];

    const Outcome serial = List({QStringLiteral("--serial"), QStringLiteral("4242"),
                                 QStringLiteral("--format"), QStringLiteral("json")});
    ASSERT_EQ(serial.exitCode, 0) << Describe(serial);
    const Json ofSerial = Json::parse(serial.out);
    ASSERT_FALSE(ofSerial.empty());
    for (const Json& event : ofSerial) {
        EXPECT_EQ(event.at("serial"), 4242);
    }
    const std::string address = ofSerial[0].at("address");
    const Outcome byAddress = List({QStringLiteral("--address"), QString::fromStdString(address),
                                    QStringLiteral("--format"), QStringLiteral("json")});
    EXPECT_EQ(Json::parse(byAddress.out).size(), 7u);
    const Outcome other = List({QStringLiteral("--address"), QStringLiteral("5C:F3:70:99:99:99"),
                                QStringLiteral("--format"), QStringLiteral("json")});
    EXPECT_EQ(other.out, "[\n]\n");
}

// ---- Numbers and times typed for the list and show ---------------------------------------

// Events 1 to 30 put into a new store directly, every third of the meter 4660 (0x1234; 04660
// read as octal would be 2480, which no event has).
std::vector<HistoryEvent> NumberedEvents(int count)
{
    std::vector<HistoryEvent> events;
    for (int n = 1; n <= count; ++n) {
        HistoryEvent event;
        event.key = "numbered-" + std::to_string(n);
        event.time =
            HistoryTime(std::chrono::microseconds(1'765'000'000'000'000LL + n * 60'000'000LL));
        event.kind = HistoryKind::Read;
        event.address = "5C:F3:70:01:02:03";
        event.serial = static_cast<std::uint16_t>(n % 3 == 0 ? 4660 : 1000 + n);
        event.station = "bench-1";
        event.operatorName = "anna";
        ParamWireBytes record{};
        record.fill(static_cast<std::uint8_t>(n));
        event.record = record;
        events.push_back(std::move(event));
    }
    return events;
}

struct ArgumentCase
{
    const char* name;
    QStringList arguments;
    int exitCode;
    QStringList sameAs; // a run whose output this one's equals; none for a refusal
    std::string says;   // on standard error
};

class DlmxHistoryArgumentTest : public DlmxHistoryTest,
                                public testing::WithParamInterface<ArgumentCase>
{
};

// An id, a serial number or a limit is decimal however many zeros lead it, and anything else
// is refused with exit 2 before the history is read: show 022 is never event 18, whose record
// a restore would give the meter.
TEST_P(DlmxHistoryArgumentTest, NumbersAreDecimalAndTheRestIsRefused)
{
    OpenHistoryStore(m_location.toStdString())->AppendAll(NumberedEvents(30));
    const Outcome run = Dlmx(QStringList{QStringLiteral("history")} + GetParam().arguments);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << Describe(run);
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    if (GetParam().sameAs.isEmpty()) {
        EXPECT_EQ(run.out, "");
        return;
    }
    const Outcome same = Dlmx(QStringList{QStringLiteral("history")} + GetParam().sameAs);
    ASSERT_EQ(same.exitCode, 0) << Describe(same);
    EXPECT_GT(same.out.size(), 10u) << same.out; // something to compare: not an empty list
    EXPECT_EQ(run.out, same.out);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DlmxHistoryArgumentTest,
    testing::Values(ArgumentCase{"IdWithLeadingZero",
                                 {"show", "022", "--format", "hex"},
                                 0,
                                 {"show", "22", "--format", "hex"},
                                 ""},
                    ArgumentCase{"SerialWithLeadingZero",
                                 {"--serial", "04660", "--format", "json"},
                                 0,
                                 {"--serial", "4660", "--format", "json"},
                                 ""},
                    ArgumentCase{"LimitWithLeadingZero",
                                 {"--limit", "010", "--format", "csv"},
                                 0,
                                 {"--limit", "10", "--format", "csv"},
                                 ""},
                    // Event 24's time: the newest seven.
                    ArgumentCase{"SinceATime",
                                 {"--since", "2025-12-06T06:10:40Z", "--format", "csv"},
                                 0,
                                 {"--limit", "7", "--format", "csv"},
                                 ""},
                    ArgumentCase{
                        "HexadecimalSerial",
                        {"--serial", "0x1234"},
                        2,
                        {},
                        "--serial: wanted a serial number in decimal digits, 0 to 65535, not "
                        "'0x1234'"},
                    ArgumentCase{"SerialOverTheRange", {"--serial", "65536"}, 2, {}, "not '65536'"},
                    ArgumentCase{"IdBeyondTheLargest",
                                 {"show", "99999999999999999999"},
                                 2,
                                 {},
                                 "wanted an event's id in decimal digits"},
                    ArgumentCase{"EmptyId", {"show", ""}, 2, {}, "not ''"},
                    ArgumentCase{"NegativeId", {"show", "-5"}, 2, {}, "not '-5'"},
                    ArgumentCase{"IdWithABlank", {"show", " 5"}, 2, {}, "not ' 5'"},
                    ArgumentCase{"ZeroLimit", {"--limit", "0"}, 2, {}, "1 to 9223372036854775807"},
                    ArgumentCase{"SinceWithoutZone",
                                 {"--since", "2026-12-01T08:00:00"},
                                 2,
                                 {},
                                 "--since: wanted a date in UTC like 2026-12-01"}),
    test::RowName());

// ---- Printed as it is read -------------------------------------------------------------------

struct StreamCase
{
    const char* name;
    bool postgres;
};

class DlmxHistoryStreamTest : public DlmxHistoryTest, public testing::WithParamInterface<StreamCase>
{
protected:
    // Whether a listing is in the middle of reading the store now.
    bool Reading()
    {
        if (GetParam().postgres) {
            return Server().Query(m_database, "SELECT count(*) FROM pg_stat_activity WHERE "
                                              "datname = '" +
                                                  m_database +
                                                  "' AND state = 'idle in transaction'") != "0";
        }
        // A checkpoint that takes the whole log back into the file waits for every reader of
        // the log: without a reader it completes (busy 0). A new event gives it a log.
        HistoryEvent event = NumberedEvents(1).front();
        event.key = "probe-" + std::to_string(++m_probes);
        OpenHistoryStore(m_location.toStdString())->Append(event);
        sqlite3* db = nullptr;
        std::string busy;
        if (sqlite3_open(m_location.toUtf8().constData(), &db) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &statement,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                busy = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return busy == "1";
    }

    // One server for every run of the test, a new database each.
    static PostgresServer& Server()
    {
        static PostgresServer server;
        return server;
    }

    std::string m_database;
    int m_probes = 0;
};

// The first events are out while the store is still being read: a long history never waits
// in dlmx's memory. dlmx's output is a pipe that this test stops reading after the first
// piece, so dlmx stops where the pipe is full; it must then be in the middle of its reading.
TEST_P(DlmxHistoryStreamTest, FirstEventsAreOutWhileTheStoreIsStillRead)
{
    if (GetParam().postgres) {
        if (!PostgresServer::Wanted()) {
            GTEST_SKIP() << "MMP_POSTGRES=0";
        }
        if (!Server().running()) {
            ASSERT_EQ(Server().Start(), "");
        }
        static int databases = 0;
        m_database = "stream" + std::to_string(++databases);
        ASSERT_EQ(Server().CreateDatabase(m_database), "");
        useHistory(QString::fromStdString(Server().Uri(m_database)));
    }
    // Some 375 kB of JSON: several times a pipe's buffer, and more than a batch the store
    // fetches from a server.
    constexpr int kEvents = 1'500;
    OpenHistoryStore(m_location.toStdString())->AppendAll(NumberedEvents(kEvents));

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const std::string dlmx = MMP_DLMX;
    std::vector<std::string> words{dlmx, "history", "--format", "json"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, dlmx.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);

    std::string out(4096, '\0');
    const ssize_t first = ::read(output[0], out.data(), out.size());
    ASSERT_GT(first, 0);
    out.resize(static_cast<std::size_t>(first));
    bool reading = false;
    for (int i = 0; i < 600 && !(reading = Reading()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(reading) << "dlmx read the whole store before it printed";

    char buffer[65536];
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // All of it, in the end: the array's lines, one object each (the probes' events may come
    // after).
    EXPECT_TRUE(out.starts_with("[\n  {\"id\":1,")) << out.substr(0, 100);
    EXPECT_TRUE(out.ends_with("}\n]\n"));
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), kEvents + 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, DlmxHistoryStreamTest,
                         testing::Values(StreamCase{"SQLite", false},
                                         StreamCase{"PostgreSQL", true}),
                         test::RowName());

// ---- A store that cannot be written --------------------------------------------------------

// The events that wait in a spool folder: also those a program that ended while the store did
// not answer had taken for the store.
int Waiting(const QString& spool)
{
    return static_cast<int>(QDir(spool)
                                .entryList({QStringLiteral("*.event"), QStringLiteral("*.claimed")},
                                           QDir::Files | QDir::Hidden)
                                .size());
}

struct UnwritableCase
{
    const char* name;
    // Sets up in the test's folder whatever stands in the way, and returns the value for
    // MMP_HISTORY.
    std::function<QString(const QString& folder)> location;
    // Makes the history writable again; none for a server that never comes back (the server
    // test below brings one back).
    std::function<void(const QString& folder)> mend;
};

class DlmxUnwritableHistoryTest : public DlmxHistoryTest,
                                  public testing::WithParamInterface<UnwritableCase>
{
};

// The meter's work goes on with its own exit code; dlmx warns once; the events wait in the
// spool for the history they were kept for, not another one, and reach it on a later run, once
// each.
TEST_P(DlmxUnwritableHistoryTest, WarnsOnceKeepsItsExitCodeAndSpoolsUntilTheStoreIsBack)
{
    m_meter.setRecord(Awkward());
    const QString good = m_location;
    const QString broken = GetParam().location(m_dir.path());
    useHistory(broken);
    const QString spooled = spool();
    const QString file = changedRecordFile("new.json", 80);
    const Outcome write = Write(file, true);
    EXPECT_EQ(write.exitCode, 0) << Describe(write);
    const std::string warning = "dlmx: history unavailable: ";
    const std::size_t at = write.err.find(warning);
    ASSERT_NE(at, std::string::npos) << write.err;
    EXPECT_EQ(write.err.find(warning, at + 1), std::string::npos) << write.err;
    EXPECT_NE(write.err.find("; events wait in " + spooled.toStdString() + "\n"), std::string::npos)
        << write.err;
    EXPECT_GT(Waiting(spooled), 0) << spooled.toStdString();

    // A refused write keeps its exit code too.
    m_meter.Script(CmdWriteParameters, MeterFault::Refuse(0x15));
    EXPECT_EQ(Write(file, false).exitCode, 1);
    const int waiting = Waiting(spooled);
    EXPECT_GT(waiting, 4);

    // Another history takes none of them, and says where they wait.
    useHistory(good);
    const Outcome other = Run({QStringLiteral("read")});
    ASSERT_EQ(other.exitCode, 0) << Describe(other);
    EXPECT_EQ(other.err.rfind("dlmx: 6 events wait in " + spooled.toStdString() + " for ", 0), 0u)
        << other.err;
    EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1) << other.err;
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(Waiting(spooled), waiting);

    if (!GetParam().mend) {
        return;
    }
    GetParam().mend(m_dir.path());
    useHistory(broken);
    const Outcome read = Run({QStringLiteral("read")});
    ASSERT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_EQ(read.err, "");
    std::vector<HistoryKind> kinds;
    for (const HistoryEvent& event : events()) {
        kinds.push_back(event.kind);
    }
    // The spooled runs' events (read, write, read, verify; read, write refused), then this
    // read's.
    std::vector<HistoryKind> expected{HistoryKind::Read,   HistoryKind::Write, HistoryKind::Read,
                                      HistoryKind::Verify, HistoryKind::Read,  HistoryKind::Write};
    ASSERT_EQ(kinds.size(), expected.size() + 1);
    std::vector<HistoryKind> firstKinds(kinds.begin(), kinds.end() - 1);
    std::sort(firstKinds.begin(), firstKinds.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(firstKinds, expected);
    // Once: a further run adds only its own.
    ASSERT_EQ(Run({QStringLiteral("read")}).exitCode, 0);
    EXPECT_EQ(events().size(), kinds.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DlmxUnwritableHistoryTest,
    testing::Values(UnwritableCase{"SqliteFileUnderAPlainFile",
                                   [](const QString& folder) {
                                       // A plain file stands where the history's folder would have
                                       // to be, so neither the folder nor the database in it can
                                       // be created. Removing the file is all it takes to mend
                                       // this.
                                       WriteAll(folder + QStringLiteral("/plain"), "x");
                                       return folder + QStringLiteral("/plain/history.sqlite3");
                                   },
                                   [](const QString& folder) {
                                       ASSERT_TRUE(
                                           QFile::remove(folder + QStringLiteral("/plain")));
                                   }},
                    UnwritableCase{"PostgresqlServerThatIsNotThere",
                                   [](const QString&) {
                                       // Port 1 of the loopback interface, where no server is
                                       // expected to listen, so the attempt fails without leaving
                                       // the machine.
                                       return QStringLiteral("postgresql://127.0.0.1:1/history");
                                   },
                                   {}}),
    test::RowName());

// ---- Where the history is ------------------------------------------------------------------

struct RefusedHistoryCase
{
    const char* name;
    const char* location;

    friend void PrintTo(const RefusedHistoryCase& row, std::ostream* out) { *out << row.name; }
};

class DlmxRefusedHistoryTest : public DlmxHistoryTest,
                               public testing::WithParamInterface<RefusedHistoryCase>
{
};

// A location that names no history stops a command that keeps or reads the history before it
// reaches the meter, with the usage error's code and without a word of the location.
TEST_P(DlmxRefusedHistoryTest, StopsTheCommandWithExitTwoShowingNoPassword)
{
    useHistory(QString::fromLatin1(GetParam().location));
    for (const QStringList& command :
         {QStringList{QStringLiteral("read")}, QStringList{QStringLiteral("history")}}) {
        const Outcome run = command[0] == QStringLiteral("read") ? Run(command) : Dlmx(command);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_EQ(run.err.rfind("dlmx: MMP_HISTORY: ", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find("zq7"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("kx9"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Without the history the command does its work.
    const Outcome unkept = Run({QStringLiteral("read"), QStringLiteral("--no-history")});
    EXPECT_EQ(unkept.exitCode, 0) << Describe(unkept);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, DlmxRefusedHistoryTest,
    testing::Values(RefusedHistoryCase{"RelativeFile", "zq7kx9.sqlite3"},
                    RefusedHistoryCase{"SlashInPassword", "postgresql://bench:zq7/kx9@db.shop/h"},
                    RefusedHistoryCase{"AtInPassword", "postgresql://bench:zq7@kx9@db.shop/h"}),
    test::RowName());

// Events that wait for another history (a URI reworded, MMP_HISTORY changed) are named once per
// run, by every command that keeps or reads the history, and by the doctor as a warning.
TEST_F(DlmxHistoryTest, NamesEachSpoolThatWaitsForAnotherHistory)
{
    const QString spools = dataFolder() + QStringLiteral("/spool/");
    const QString other = spools + QStringLiteral("0123456789abcdef");
    ASSERT_TRUE(QDir().mkpath(other));
    WriteAll(other + QStringLiteral("/target"), "PostgreSQL bench@db.shop:5432/service\n");
    WriteAll(other + QStringLiteral("/1.event"), "{}");
    WriteAll(other + QStringLiteral("/2.event"), "{}");
    WriteAll(other + QStringLiteral("/.3.event"), "{}"); // still being written
    // Empty: nothing waits there.
    ASSERT_TRUE(QDir().mkpath(spools + QStringLiteral("fedcba9876543210")));
    WriteAll(spools + QStringLiteral("fedcba9876543210/target"), "SQLite /elsewhere.sqlite3\n");
    // The spool of the history in use is the recorder's own.
    const QString own = QString::fromStdString(HistorySpoolOf(m_location.toStdString()).string());
    ASSERT_TRUE(QDir().mkpath(own));
    WriteAll(own + QStringLiteral("/target"), "SQLite " + m_location.toStdString() + "\n");
    HistoryEvent waiting;
    waiting.key = "waiting1";
    waiting.address = "00:1A:7D:DA:71:13";
    ASSERT_EQ(HistorySpool(own.toStdString()).Add(waiting), "");
    // An earlier release's spool file, named from another location's text.
    const QString legacy = dataFolder() + QStringLiteral("/history-spool-0123456789ABCDEF");
    WriteAll(legacy, "{}\n{}\n{}\n");

    const std::string expected =
        "dlmx: 2 events wait in " + other.toStdString() +
        " for PostgreSQL bench@db.shop:5432/service, which is not the history in use; set "
        "MMP_HISTORY to that history to deliver them\n"
        "dlmx: 3 events wait in " +
        legacy.toStdString() +
        " for a history its name does not tell, which is not the history in use; set "
        "MMP_HISTORY to that history to deliver them\n";
    const Outcome read = Run({QStringLiteral("read")});
    EXPECT_EQ(read.exitCode, 0) << Describe(read);
    EXPECT_EQ(read.err, expected);
    const Outcome list = Dlmx({QStringLiteral("history")});
    EXPECT_EQ(list.exitCode, 0) << Describe(list);
    EXPECT_EQ(list.err, expected);
    const Outcome unkept = Run({QStringLiteral("read"), QStringLiteral("--no-history")});
    EXPECT_EQ(unkept.err, "");

    const Outcome doctor =
        Dlmx({QStringLiteral("doctor"), QStringLiteral("--rfkill"), path("none")});
    EXPECT_NE(doctor.out.find("\nservice history: OK (SQLite " + m_location.toStdString() + ")\n"),
              std::string::npos)
        << Describe(doctor);
    EXPECT_NE(doctor.out.find("\nwaiting spool: warning: 2 events wait in " + other.toStdString() +
                              " for PostgreSQL bench@db.shop:5432/service, which is not the "
                              "history in use. Set MMP_HISTORY to that history to deliver "
                              "them.\n"),
              std::string::npos)
        << Describe(doctor);
    EXPECT_NE(doctor.out.find("\nwaiting spool: warning: 3 events wait in " + legacy.toStdString()),
              std::string::npos)
        << Describe(doctor);
}

// ---- Against a PostgreSQL server -----------------------------------------------------------

// The benches of a service centre share one history on a server: dlmx keeps its events there,
// spools them while the server is down, and restores a meter from it.
TEST_F(DlmxHistoryTest, KeepsItsEventsOnAPostgresqlServerAlsoOneThatWasDown)
{
    if (!PostgresServer::Wanted()) {
        GTEST_SKIP() << "MMP_POSTGRES=0";
    }
    PostgresServer server;
    // The server's helpers return an error text, empty on success. Comparing with "" makes a
    // failure print the reason.
    ASSERT_EQ(server.Start(), "");
    ASSERT_EQ(server.CreateDatabase("history"), "");
    useHistory(QString::fromStdString(server.Uri("history")));

    m_meter.setRecord(Awkward());
    const Outcome change = Write(changedRecordFile("new.json", 81), true);
    ASSERT_EQ(change.exitCode, 0) << Describe(change);
    EXPECT_EQ(change.err.find("history unavailable"), std::string::npos) << change.err;
    std::vector<HistoryEvent> kept = events();
    ASSERT_EQ(kept.size(), 4u);
    // Found by position: the run's events are read, write, read and verify, so the write is the
    // second.
    const std::int64_t writeId = kept[1].id;
    EXPECT_EQ(kept[1].before, Wire(Awkward()));
    // Asks the server itself, past the history code, which shows that the four events are in its
    // table and not waiting in a spool.
    EXPECT_EQ(server.Query("history", "SELECT count(*) FROM history_event"), "4");

    ASSERT_EQ(server.Stop(), "");
    // As with a file that cannot be written, the meter's work succeeds and only a warning tells
    // that the history could not be reached.
    const Outcome whileDown = Run({QStringLiteral("read")});
    EXPECT_EQ(whileDown.exitCode, 0) << Describe(whileDown);
    EXPECT_NE(whileDown.err.find("dlmx: history unavailable: "), std::string::npos)
        << whileDown.err;
    // The same server with the same data: the database is not created again, and the four earlier
    // events are expected in the list.
    ASSERT_EQ(server.Start(), "");

    // The list takes the spooled read to the server first.
    const Outcome list =
        Dlmx({QStringLiteral("history"), QStringLiteral("--format"), QStringLiteral("json")});
    ASSERT_EQ(list.exitCode, 0) << Describe(list);
    const Json json = Json::parse(list.out);
    // Four events from before the stop and the one read made while the server was down.
    ASSERT_EQ(json.size(), 5u) << list.out;
    EXPECT_EQ(json[4].at("kind"), "read");
    // The waiting read saw the meter after the change, so it has the new serial number.
    EXPECT_EQ(json[4].at("serial"), 81);

    const Outcome show = Dlmx({QStringLiteral("history"), QStringLiteral("show"),
                               QString::number(writeId), QStringLiteral("--before")});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    WriteAll(path("old.json"), show.out);
    const Outcome restore = Write(path("old.json"), true);
    ASSERT_EQ(restore.exitCode, 0) << Describe(restore);
    const ParamBlock held = m_meter.record();
    const ParamBlock old = Awkward();
    EXPECT_EQ(std::memcmp(&held, &old, sizeof held), 0);
}

// A server that takes the connection and never answers (a firewall's black hole, a hung
// server) costs dlmx one wait of its patience (2 s) after the meter's work, not libpq's
// time-outs for each event: the events wait in the spool, and the exit code is the work's.
TEST_F(DlmxHistoryTest, AServerThatNeverAnswersCostsOneWait)
{
    EXPECT_EQ(HistoryRecorderOptions{}.patience, std::chrono::seconds(2));
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    useHistory(QString::fromStdString(server.Uri()));

    const Outcome alone = Run({QStringLiteral("read"), QStringLiteral("--no-history")});
    ASSERT_EQ(alone.exitCode, 0) << Describe(alone);
    const Outcome write = Write(changedRecordFile("new.json", 82), true);
    server.Close();
    EXPECT_EQ(write.exitCode, 0) << Describe(write);
    EXPECT_EQ(Waiting(spool()), 4) << spool().toStdString(); // read, write, read, verify
    // A write --verify is two links, each about as long as the read alone; the store's one wait
    // comes on top. Before, each of the four events waited for the server on its own (31 s).
    EXPECT_LT(write.elapsed, 2 * alone.elapsed + std::chrono::seconds(6)) << Describe(write);
}

// ---- Killed while the store is slow --------------------------------------------------------

// An Intel HEX file of count records of 16 bytes (count a multiple of 4), after the segment's
// address, then the end.
std::string DataFileOf(int count)
{
    std::string text = ":020000040000FA\r\n";
    char line[64];
    for (int n = 0; n < count; ++n) {
        const int address = n * 16;
        unsigned sum = 16 + (address >> 8) + (address & 0xFF);
        std::string data;
        for (int i = 0; i < 16; ++i) {
            const int byte = (n * 16 + i) & 0xFF;
            std::snprintf(line, sizeof line, "%02X", byte);
            data += line;
            sum += static_cast<unsigned>(byte);
        }
        std::snprintf(line, sizeof line, ":10%04X00%s%02X\r\n", address, data.c_str(),
                      (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\r\n";
}

// Holds the store's one table for as long as it lives: every write to the store waits.
class SlowStore
{
public:
    explicit SlowStore(const std::string& location)
    {
        OpenHistoryStore(location); // the schema, before anything holds it
        if (location.rfind("postgresql://", 0) == 0) {
            m_server = PQconnectdb(location.c_str());
            EXPECT_EQ(PQstatus(m_server), CONNECTION_OK) << PQerrorMessage(m_server);
            for (const char* sql : {"BEGIN", "LOCK TABLE history_event IN ACCESS EXCLUSIVE MODE"}) {
                PGresult* result = PQexec(m_server, sql);
                EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(m_server);
                PQclear(result);
            }
        } else {
            EXPECT_EQ(sqlite3_open(location.c_str(), &m_file), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(m_file, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
    }
    ~SlowStore()
    {
        if (m_server != nullptr) {
            PQclear(PQexec(m_server, "ROLLBACK"));
            PQfinish(m_server);
        }
        if (m_file != nullptr) {
            sqlite3_exec(m_file, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(m_file);
        }
    }
    SlowStore(const SlowStore&) = delete;
    SlowStore& operator=(const SlowStore&) = delete;

private:
    PGconn* m_server = nullptr;
    sqlite3* m_file = nullptr;
};

struct KillCase
{
    const char* name;
    enum class Work
    {
        Read,
        Write,
        Upload,
    } work;
    int signal;
    bool postgres;
};

class DlmxKilledTest : public DlmxHistoryTest, public testing::WithParamInterface<KillCase>
{
};

// dlmx stopped by Ctrl-C (SIGINT) or killed (SIGKILL) at a random moment of a read, a write or
// an upload, and the moment it says the meter did the work, while the store is slow to answer
// (another program holds it): whatever dlmx said the meter did is in the history once the store
// answers again, and an upload it started is there with how far it got.
TEST_P(DlmxKilledTest, WhatDlmxSaidIsKept)
{
    const KillCase& row = GetParam();
    std::unique_ptr<PostgresServer> server;
    if (row.postgres) {
        if (!PostgresServer::Wanted()) {
            GTEST_SKIP() << "MMP_POSTGRES=0";
        }
        server = std::make_unique<PostgresServer>();
        ASSERT_EQ(server->Start(), "");
    }
    constexpr int kRecords = 32;
    WriteAll(path("data.hex"), DataFileOf(kRecords));
    const QString recordFile = changedRecordFile("new.json", 90);
    std::mt19937 random(std::random_device{}());
    // The work's length, about: a link, a read, a write, or 32 records of 60 ms each.
    const int longest = row.work == KillCase::Work::Upload ? 2500 : 1200;
    // What dlmx says once the meter has done the work.
    const std::string done = row.work == KillCase::Work::Read ? "\"SerialNo\""
                             : row.work == KillCase::Work::Write
                                 ? "acknowledged the record"
                                 : "dlmx: uploaded 32/32 records in";
    for (int round = 0; round < 3; ++round) {
        // Two rounds at random moments, the last as dlmx says the work is done.
        const bool asSaid = round == 2;
        const int delay = std::uniform_int_distribution<int>(0, longest)(random);
        SCOPED_TRACE("round " + std::to_string(round) +
                     (asSaid ? ", killed as it said " + done
                             : ", killed after " + std::to_string(delay) + " ms"));
        if (row.postgres) {
            const std::string database = "killed" + std::to_string(round);
            ASSERT_EQ(server->CreateDatabase(database), "");
            useHistory(QString::fromStdString(server->Uri(database)));
        } else {
            useHistory(path(("killed" + std::to_string(round) + ".sqlite3").c_str()));
        }
        m_meter.Script(CmdUploadRecord, MeterFault::Delay(std::chrono::milliseconds(60)), kRecords);
        QStringList arguments;
        switch (row.work) {
        case KillCase::Work::Read:
            arguments << QStringLiteral("read");
            break;
        case KillCase::Work::Write:
            arguments << QStringLiteral("write") << recordFile;
            break;
        case KillCase::Work::Upload:
            arguments << QStringLiteral("upload") << path("data.hex");
            break;
        }
        arguments << QStringLiteral("--via") << m_socket.via();
        std::string out;
        std::string err;
        {
            const SlowStore slow(m_location.toStdString());
            QProcess dlmx;
            const bool onStdout = row.work == KillCase::Work::Read;
            dlmx.setReadChannel(onStdout ? QProcess::StandardOutput : QProcess::StandardError);
            dlmx.start(QStringLiteral(MMP_DLMX), arguments);
            ASSERT_TRUE(dlmx.waitForStarted());
            std::string seen; // of the channel dlmx says it on
            if (asSaid) {
                while (seen.find(done) == std::string::npos && dlmx.waitForReadyRead(20'000)) {
                    seen += dlmx.readAll().toStdString();
                }
                ASSERT_NE(seen.find(done), std::string::npos) << seen;
            }
            if (asSaid || !dlmx.waitForFinished(delay)) {
                ::kill(static_cast<pid_t>(dlmx.processId()), row.signal);
                // Ctrl-C ends it too, once the event in hand is written.
                ASSERT_TRUE(dlmx.waitForFinished(10'000));
                EXPECT_EQ(dlmx.exitStatus(), QProcess::CrashExit);
            }
            out = dlmx.readAllStandardOutput().toStdString();
            err = dlmx.readAllStandardError().toStdString();
            (onStdout ? out : err).insert(0, seen);
        }
        // The store answers again: what waits is delivered as the next program starts.
        {
            HistoryRecorder next({.location = m_location.toStdString()});
            next.Flush();
        }
        const std::vector<HistoryEvent> kept = events();
        auto count = [&](HistoryKind kind) {
            return std::count_if(kept.begin(), kept.end(),
                                 [&](const HistoryEvent& event) { return event.kind == kind; });
        };
        const std::string said = "stdout:\n" + out + "stderr:\n" + err;
        if (out.find("\"SerialNo\"") != std::string::npos ||
            err.find("acknowledged the record") != std::string::npos ||
            err.find("dlmx: uploading") != std::string::npos) {
            EXPECT_EQ(count(HistoryKind::Read), 1) << said;
        }
        if (err.find("acknowledged the record") != std::string::npos) {
            ASSERT_EQ(count(HistoryKind::Write), 1) << said;
            const auto write = std::find_if(kept.begin(), kept.end(), [](const HistoryEvent& e) {
                return e.kind == HistoryKind::Write;
            });
            EXPECT_EQ(write->acknowledged, true);
            EXPECT_EQ(write->record, ToWireBytes(FromJson(ReadAll(recordFile))));
        }
        if (err.find("dlmx: uploading") != std::string::npos) {
            ASSERT_EQ(count(HistoryKind::Upload), 1) << said;
            const auto upload = std::find_if(kept.begin(), kept.end(), [](const HistoryEvent& e) {
                return e.kind == HistoryKind::Upload;
            });
            EXPECT_EQ(upload->recordCount, kRecords + 0u);
            // Its last line; a line of its progress may say 32/32 before the meter's answer.
            if (err.find("dlmx: uploaded 32/32 records in") != std::string::npos) {
                EXPECT_EQ(upload->recordsSent, kRecords + 0u);
                EXPECT_EQ(upload->acknowledged, true);
            } else {
                EXPECT_EQ(upload->outcome,
                          "Upload not finished: " + std::to_string(upload->recordsSent) +
                              " of 32 "
                              "records sent")
                    << said;
            }
        }
        m_meter.setRecord(Awkward());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DlmxKilledTest,
    testing::Values(KillCase{"ReadSigintSQLite", KillCase::Work::Read, SIGINT, false},
                    KillCase{"WriteSigintSQLite", KillCase::Work::Write, SIGINT, false},
                    KillCase{"UploadSigintSQLite", KillCase::Work::Upload, SIGINT, false},
                    KillCase{"ReadSigkillSQLite", KillCase::Work::Read, SIGKILL, false},
                    KillCase{"WriteSigkillSQLite", KillCase::Work::Write, SIGKILL, false},
                    KillCase{"UploadSigkillSQLite", KillCase::Work::Upload, SIGKILL, false},
                    KillCase{"WriteSigintPostgreSQL", KillCase::Work::Write, SIGINT, true},
                    KillCase{"UploadSigintPostgreSQL", KillCase::Work::Upload, SIGINT, true},
                    KillCase{"WriteSigkillPostgreSQL", KillCase::Work::Write, SIGKILL, true},
                    KillCase{"UploadSigkillPostgreSQL", KillCase::Work::Upload, SIGKILL, true}),
    test::RowName());

// ---- Against the fake BlueZ ----------------------------------------------------------------

const QString kMeterAddress = QStringLiteral("5C:F3:70:01:02:03");

// A meter reached as the window reaches it, whose record mmp-virtual-meter keeps in its state
// file between links.
class DlmxBluezHistoryTest : public testing::Test
{
protected:
    // Here the meter is reached by its address through an adapter and not through a socket. The
    // adapter is added before the device that belongs to it, and the history is set before a test
    // runs dlmx.
    DlmxBluezHistoryTest()
    {
        qputenv("MMP_HISTORY", path("history.sqlite3").toLocal8Bit());
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(DeviceName));
        WriteAll(path("record.hex"), WireText(Awkward()));
        // The record file gives the meter what it holds at first, and the state file what it holds
        // after a link. Without the latter a write would be forgotten before the restore could be
        // compared with anything.
        m_bluez.setMeterCommand({QStringLiteral("--record"), path("record.hex"),
                                 QStringLiteral("--state"), path("state.hex")});
    }
    ~DlmxBluezHistoryTest() override { qputenv("MMP_HISTORY", DefaultTestHistory().toLocal8Bit()); }

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    // For the commands that look for the meter: a tenth of a second of inquiry is enough with a
    // fake BlueZ and keeps the test short. The history commands go through Dlmx without it.
    static Outcome Fast(QStringList arguments)
    {
        return Dlmx(arguments << QStringLiteral("--inquiry-seconds") << QStringLiteral("0.1"));
    }

    // Declared before the fake BlueZ and so destroyed after it: the folder with the record and
    // state files outlasts the fake that was given their paths.
    QTemporaryDir m_dir;
    FakeBluez m_bluez;
};

TEST_F(DlmxBluezHistoryTest, WriteVerifyAndRestoreKeepTheMetersAddressAndBytes)
{
    // There is no meter object in this process to take the record from, so the new file is made
    // from the same record the meter was given at the start.
    Json json = Json::parse(RecordToJson(Awkward()));
    json["CalibrationCoefficient"] = 1234;
    WriteAll(path("new.json"), json.dump());
    const Outcome write =
        Fast({QStringLiteral("write"), path("new.json"), QStringLiteral("--verify")});
    ASSERT_EQ(write.exitCode, 0) << Describe(write);

    const std::vector<HistoryEvent> kept =
        OpenHistoryStore(path("history.sqlite3").toStdString())->Events({});
    ASSERT_EQ(kept.size(), 4u);
    for (const HistoryEvent& event : kept) {
        // Over Bluetooth the events are kept under the meter's own address, the verify as well as
        // the two reads and the write.
        EXPECT_EQ(event.address, kMeterAddress.toStdString());
    }
    ASSERT_EQ(kept[1].kind, HistoryKind::Write);
    EXPECT_EQ(kept[1].before, Wire(Awkward()));
    // The state file is the meter's own account of what it holds. Comparing the kept write with it
    // shows that the history has the bytes that arrived, not just those dlmx meant to send.
    const RecordParse state = RecordFromHex(ReadAll(path("state.hex")));
    ASSERT_TRUE(state.record) << state.error;
    EXPECT_EQ(kept[1].record, ToWireBytes(*state.record));
    EXPECT_EQ(kept[3].kind, HistoryKind::Verify);
    EXPECT_EQ(kept[3].acknowledged, std::optional<bool>(true));

    const Outcome show = Dlmx({QStringLiteral("history"), QStringLiteral("show"),
                               QString::number(kept[1].id), QStringLiteral("--before")});
    ASSERT_EQ(show.exitCode, 0) << Describe(show);
    WriteAll(path("old.json"), show.out);
    const Outcome restore =
        Fast({QStringLiteral("write"), path("old.json"), QStringLiteral("--verify")});
    ASSERT_EQ(restore.exitCode, 0) << Describe(restore);
    // After the restore the meter's state is again the text of the first record, this time with
    // the newline that ends the state file.
    EXPECT_EQ(ReadAll(path("state.hex")), WireText(Awkward()) + "\n");
}

} // namespace
} // namespace mmp::test
