// The tap: what the worker reports, in order, and the events it leaves in the store.

#include "history/historytap.h"
#include "tests/history/historyfixture.h"
#include "tests/support/testnames.h"

#include <fstream>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;

// Plays scripted link results into a HistoryTap that writes through a real HistoryRecorder to a
// store in a temporary folder, then reads the events back and compares them. Records are named by
// small integer seeds, and the same seed builds both the block handed to the tap and the bytes
// expected from the store. The table-driven test covers one list of steps and its events per row.
// The tests after it cover an upload kept while it is still running, and the file digest that
// upload events carry.
constexpr std::uint16_t kSerialA = 4711;
constexpr std::uint16_t kSerialB = 815;
// The addresses differ in the last byte alone. Events hold them as text, so this one is expected
// as 00:1A:7D:DA:71:13 and the other with 14 at the end.
const BluetoothAddress kMeterA(0x001A7DDA7113);
const BluetoothAddress kMeterB(0x001A7DDA7114);
// "abc", whose SHA-256 is FIPS 180-2's first example.
constexpr const char* kUploadContents = "abc";
// Matches only if the data file holds exactly the three letters, so it must be written without a
// trailing newline.
constexpr const char* kUploadSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A record of meter A (seeds below 100) or B, by its seed.
ParamWireBytes RecordOf(int seed)
{
    // The seed picks the serial and also goes into the record as one byte: 2 gives a record of
    // serial 4711, 102 one of serial 815. Keep seeds within 0 to 255, because the cast wraps and
    // 257 would pass the same byte as 101's neighbour 1 does.
    return SampleRecord(seed < 100 ? kSerialA : kSerialB, static_cast<std::uint8_t>(seed));
}

// The parsed form of the same bytes. The tap is given this while the store is checked against
// RecordOf, so a record has to survive parsing and being turned back into bytes unchanged.
ParamBlock BlockOf(int seed)
{
    return FromWireBytes(RecordOf(seed));
}

// One thing the tap is told.
struct Step
{
    // Selects which call on the tap the step becomes. Result is the default, so steps that name
    // only an event and a task go to Observe.
    enum class What
    {
        Result,
        BeginUpload,
        Verified,
    } what = What::Result;
    LinkEvent event = LinkEvent::Connected;
    LinkTask task = LinkTask::Read;
    LinkFault fault = LinkFault::None;
    std::uint8_t reply = 0;
    std::optional<int> meterRecord{}; // the seed of the record lent as meterRecord
    std::optional<int> sentRecord{};  // ... as sentRecord; Verified: the record read back
    std::size_t recordsSent = 0;
    std::size_t recordCount = 0;
    bool matches = false;
    BluetoothAddress address = kMeterA;
};

// A successful read lends only the meter's record; sentRecord stays empty because nothing was
// sent.
Step Read(int seed, BluetoothAddress address = kMeterA)
{
    return {.event = LinkEvent::ParametersRead,
            .task = LinkTask::Read,
            .meterRecord = seed,
            .address = address};
}

// After an accepted write the meter holds what was sent, so both records come from one seed.
Step Written(int seed, BluetoothAddress address = kMeterA)
{
    return {.event = LinkEvent::ParametersWritten,
            .task = LinkTask::Write,
            .meterRecord = seed,
            .sentRecord = seed,
            .address = address};
}

// For a read, write or ping that failed. No meterRecord is lent, so what the meter holds is not
// reported, and the record sent is given for writes alone. The reply 0x15 appears in the outcome
// of a refusal, but not in that of a lost link.
Step Ended(LinkEvent event, LinkTask task, LinkFault fault, std::optional<int> sent = {})
{
    return {.event = event, .task = task, .fault = fault, .reply = 0x15, .sentRecord = sent};
}

// Here sent counts the records that went through before the end. With 1 of 3 sent and a refusal,
// the refused record is number 2, which is what the outcome text must say.
Step Uploaded(LinkEvent event, LinkFault fault, std::size_t sent, std::size_t count)
{
    return {.event = event,
            .task = LinkTask::Upload,
            .fault = fault,
            .reply = 0x15,
            .recordsSent = sent,
            .recordCount = count};
}

// The verdict is passed in and not worked out from the seed, so a row has to give a seed and a
// verdict that fit its story: after Written(2), seed 2 goes with true and seed 3 with false.
Step Verified(int seed, bool matches)
{
    return {.what = Step::What::Verified, .sentRecord = seed, .matches = matches};
}

const Step kBeginUpload{.what = Step::What::BeginUpload};

// The table fills this by position, so reordering the fields or adding one in the middle would
// silently shift values in rows where the types still convert. The record fields hold seeds, not
// bytes.
struct Expected
{
    HistoryKind kind;
    // Empty for an upload with no read before it: the results of an upload carry no record to take
    // a serial from.
    std::optional<std::uint16_t> serial;
    std::optional<int> record;
    std::optional<int> before;
    // Three states: empty for a read, true when the meter accepted or matched, false when it
    // refused, differed or the link was lost.
    std::optional<bool> acknowledged;
    std::string outcome;
    bool upload = false; // the data file's name and SHA-256
    std::size_t recordsSent = 0;
    std::size_t recordCount = 0;
    // The text of kMeterA, so only rows about the other meter have to spell out an address, along
    // with the fields before it.
    std::string address = "00:1A:7D:DA:71:13";
};

struct TapCase
{
    std::string name;
    std::vector<Step> steps;
    std::vector<Expected> events;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a
    // dump of the object's bytes.
    friend void PrintTo(const TapCase& row, std::ostream* out) { *out << row.name; }
};

class HistoryTapTest : public testing::TestWithParam<TapCase>
{
};

TEST_P(HistoryTapTest, TurnsResultsIntoEvents)
{
    const TapCase& row = GetParam();
    const TemporaryFolder folder;
    const std::string location = (folder.path() / "history.sqlite3").string();
    const std::filesystem::path dataFile = folder.path() / "Kiefer.hex";
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the tap is given the path.
    std::ofstream(dataFile) << kUploadContents;
    {
        // The inner scope destroys the tap and then the recorder before the store is read. Flush
        // is not called here, so the events must be in the store once the recorder is gone.
        HistoryRecorder recorder({.location = location, .spool = folder.path() / "spool"});
        HistoryTap tap(recorder);
        for (const Step& step : row.steps) {
            switch (step.what) {
            case Step::What::BeginUpload:
                tap.BeginUpload(dataFile);
                break;
            case Step::What::Verified:
                tap.Verified(step.address, BlockOf(*step.sentRecord), step.matches);
                break;
            case Step::What::Result: {
                // The result holds plain pointers into these two. They are declared ahead of it
                // and last until the end of this case, which covers the Observe call but nothing
                // after it.
                std::optional<ParamBlock> meterRecord, sentRecord;
                LinkResult result;
                result.event = step.event;
                result.task = step.task;
                result.fault = step.fault;
                result.reply = step.reply;
                result.recordsSent = step.recordsSent;
                result.recordCount = step.recordCount;
                // This is where the "no answer within 5 s" in the lost write's outcome comes from.
                result.replyTimeOut = 5s;
                result.address = step.address;
                if (step.meterRecord) {
                    meterRecord = BlockOf(*step.meterRecord);
                    result.meterRecord = &*meterRecord;
                }
                if (step.sentRecord) {
                    sentRecord = BlockOf(*step.sentRecord);
                    result.sentRecord = &*sentRecord;
                }
                tap.Observe(result);
                break;
            }
            }
        }
    }

    const std::vector<HistoryEvent> events = OpenHistoryStore(location)->Events({});
    // Has to be an ASSERT: the loop indexes row.events by the position of the stored event, and
    // would run past its end if the store held more.
    ASSERT_EQ(events.size(), row.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const HistoryEvent& got = events[i];
        const Expected& want = row.events[i];
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.address, want.address);
        EXPECT_EQ(got.serial, want.serial);
        // Seeds become wire bytes here, so the whole record is compared, and an event without a
        // record must hold nullopt.
        EXPECT_EQ(got.record, want.record ? std::optional(RecordOf(*want.record)) : std::nullopt);
        EXPECT_EQ(got.before, want.before ? std::optional(RecordOf(*want.before)) : std::nullopt);
        EXPECT_EQ(got.acknowledged, want.acknowledged);
        EXPECT_EQ(got.outcome, want.outcome);
        EXPECT_EQ(got.file, want.upload ? dataFile.string() : "");
        EXPECT_EQ(got.fileSha256, want.upload ? kUploadSha256 : "");
        EXPECT_EQ(got.recordsSent, want.recordsSent);
        EXPECT_EQ(got.recordCount, want.recordCount);
    }
}

// The before value follows the last record known for that address. In VerifyOutcomes it goes from
// 1 to 2 with the write, then to 3 with the failed verify, so the write of 5 expects 3. A
// disconnect clears it, and a read of the other meter does not disturb it. Failed reads and pings
// leave no event, while refused or lost writes and uploads do.
INSTANTIATE_TEST_SUITE_P(
    Results, HistoryTapTest,
    testing::Values(
        TapCase{"ARecordRead",
                {Read(1)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"}}},
        TapCase{"AWriteWithTheRecordReadBeforeIt",
                {Read(1), Written(2)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Write, kSerialA, 2, 1, true, "Parameters written"}}},
        TapCase{"EachWriteWithTheOneWrittenBeforeIt",
                {Read(1), Written(2), Written(3)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Write, kSerialA, 2, 1, true, "Parameters written"},
                 {HistoryKind::Write, kSerialA, 3, 2, true, "Parameters written"}}},
        TapCase{"ARefusedWriteWithTheRecordSent",
                {Read(1), Ended(LinkEvent::Refused, LinkTask::Write, LinkFault::WrongReply, 2)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Write, kSerialA, 2, 1, false, "Meter refused the record (0x15)"}}},
        TapCase{"AWriteWhoseLinkWasLost",
                {Read(1), Ended(LinkEvent::Lost, LinkTask::Write, LinkFault::NoReply, 2), Read(4)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Write, kSerialA, 2, 1, false,
                  "Link lost while writing the parameters: no answer within 5 s"},
                 {HistoryKind::Read, kSerialA, 4, {}, {}, "Parameters read"}}},
        TapCase{
            "AnUploadWithItsFile",
            {Read(1), kBeginUpload, Uploaded(LinkEvent::UploadDone, LinkFault::None, 3, 3)},
            {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
             {HistoryKind::Upload, kSerialA, {}, {}, true, "Upload: 3 records sent", true, 3, 3}}},
        TapCase{"AnUploadRefusedPartWay",
                {kBeginUpload, Uploaded(LinkEvent::Refused, LinkFault::WrongReply, 1, 3)},
                {{HistoryKind::Upload,
                  {},
                  {},
                  {},
                  false,
                  "Upload: meter refused record 2 of 3 (0x15); 1 record sent",
                  true,
                  1,
                  3}}},
        TapCase{"AnUploadWhoseLinkWasLost",
                {kBeginUpload, Uploaded(LinkEvent::Lost, LinkFault::Closed, 2, 3)},
                {{HistoryKind::Upload,
                  {},
                  {},
                  {},
                  false,
                  "Link lost during the upload: the meter closed the link; 2 of 3 records sent",
                  true,
                  2,
                  3}}},
        TapCase{"VerifyOutcomes",
                {Read(1), Written(2), Verified(2, true), Verified(3, false), Written(5)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Write, kSerialA, 2, 1, true, "Parameters written"},
                 {HistoryKind::Verify,
                  kSerialA,
                  2,
                  {},
                  true,
                  "Verified: the meter holds all 257 bytes as written"},
                 {HistoryKind::Verify,
                  kSerialA,
                  3,
                  {},
                  false,
                  "Verify failed: the meter holds a different record"},
                 // What the meter was found to hold is what the next write replaced.
                 {HistoryKind::Write, kSerialA, 5, 3, true, "Parameters written"}}},
        TapCase{"NothingForWhatChangedNothing",
                {{.event = LinkEvent::Connected},
                 Ended(LinkEvent::Lost, LinkTask::Read, LinkFault::NoReply),
                 Ended(LinkEvent::Refused, LinkTask::Read, LinkFault::WrongReply),
                 Ended(LinkEvent::Lost, LinkTask::Ping, LinkFault::NoReply),
                 {.event = LinkEvent::Reverted},
                 {.event = LinkEvent::Disconnected}},
                {}},
        TapCase{"ALinkThatEndedForgetsTheRecordBefore",
                {Read(1), {.event = LinkEvent::Disconnected}, Written(2)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Write, kSerialA, 2, {}, true, "Parameters written"}}},
        TapCase{"EachMeterWithItsOwnRecordBefore",
                {Read(1), Read(101, kMeterB), Written(2), Written(102, kMeterB)},
                {{HistoryKind::Read, kSerialA, 1, {}, {}, "Parameters read"},
                 {HistoryKind::Read,
                  kSerialB,
                  101,
                  {},
                  {},
                  "Parameters read",
                  false,
                  0,
                  0,
                  "00:1A:7D:DA:71:14"},
                 {HistoryKind::Write, kSerialA, 2, 1, true, "Parameters written"},
                 {HistoryKind::Write, kSerialB, 102, 101, true, "Parameters written", false, 0, 0,
                  "00:1A:7D:DA:71:14"}}}),
    RowName());

// An upload is in the history from its start and brought up to date as records go (every 2 s by
// default), so that one cut off by a crash says how far it got; its end makes the same event
// final, and an out-of-date copy of it (a spool replayed late) never takes it back.
TEST(HistoryTapUploadTest, AnUploadIsKeptAsItGoes)
{
    const TemporaryFolder folder;
    const std::string location = (folder.path() / "history.sqlite3").string();
    const std::filesystem::path dataFile = folder.path() / "Kiefer.hex";
    std::ofstream(dataFile) << kUploadContents;
    // Shared by both taps below and still open while the store is read, which is why each check is
    // preceded by a Flush.
    HistoryRecorder recorder({.location = location, .spool = folder.path() / "spool"});
    {
        HistoryTap byDefault(recorder);
        byDefault.UploadStarted(5);
        // Were these steps kept, the event would read 4 of 5. The check relies on the loop
        // finishing well inside the interval.
        for (int n = 0; n < 4; ++n) {
            byDefault.UploadStep(); // within 2 s of the start: not kept again
        }
        recorder.Flush();
        const std::vector<HistoryEvent> started = OpenHistoryStore(location)->Events({});
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].recordsSent, 0u);
        EXPECT_EQ(started[0].outcome, "Upload not finished: 0 of 5 records sent");
        // Empty, not false: the upload has neither succeeded nor failed yet.
        EXPECT_EQ(started[0].acknowledged, std::nullopt);
    }
    const std::unique_ptr<HistoryStore> store = OpenHistoryStore(location);
    std::int64_t id = 0;
    HistoryEvent stale;
    {
        // With an interval of zero each step is kept at once, so two steps must show as 2 of 3
        // without any waiting.
        HistoryTap tap(recorder, 0ms);
        LinkResult read;
        read.event = LinkEvent::ParametersRead;
        read.task = LinkTask::Read;
        read.address = kMeterA;
        const ParamBlock held = BlockOf(1);
        read.meterRecord = &held;
        // This read tells the tap the meter's address and serial, which the running upload's event
        // then carries, before any result of the upload itself has arrived.
        tap.Observe(read);
        tap.BeginUpload(dataFile);
        tap.UploadStarted(3);
        tap.UploadStep();
        tap.UploadStep();
        recorder.Flush();
        // Filtering by serial leaves out the first tap's upload, which followed no read and so has
        // no serial. What remains is the read and the running upload, in that order.
        const std::vector<HistoryEvent> events =
            store->Events({.serial = kSerialA, .address = std::nullopt});
        ASSERT_EQ(events.size(), 2u);
        const HistoryEvent& under = events[1];
        EXPECT_EQ(under.kind, HistoryKind::Upload);
        EXPECT_EQ(under.address, "00:1A:7D:DA:71:13");
        EXPECT_EQ(under.recordsSent, 2u);
        EXPECT_EQ(under.recordCount, 3u);
        EXPECT_EQ(under.acknowledged, std::nullopt);
        EXPECT_EQ(under.outcome, "Upload not finished: 2 of 3 records sent");
        EXPECT_EQ(under.fileSha256, kUploadSha256);
        id = under.id;
        // A copy of the half-way state, 2 of 3 and not acknowledged, to be appended again after
        // the upload has ended.
        stale = under;

        LinkResult done;
        done.event = LinkEvent::UploadDone;
        done.task = LinkTask::Upload;
        done.address = kMeterA;
        done.recordsSent = 3;
        done.recordCount = 3;
        tap.Observe(done);
        recorder.Flush();
    }
    // Looked up by the id noted while the upload was running, so this passes only if the end
    // updated that event and did not add another.
    const std::optional<HistoryEvent> ended = store->Event(id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->recordsSent, 3u);
    EXPECT_EQ(ended->acknowledged, true);
    // The end does not move the event in time; it keeps the time it had while under way.
    EXPECT_EQ(ended->time, stale.time);
    // Without its id the stale copy has to be recognised by its other contents. Append is expected
    // to return the id of the event already there and leave its 3 records and acknowledgement
    // alone.
    stale.id = 0;
    EXPECT_EQ(store->Append(stale), id);
    EXPECT_EQ(store->Event(id)->recordsSent, 3u);
    EXPECT_EQ(store->Event(id)->acknowledged, true);
    // The first tap's unfinished upload, the read and the finished upload. A fourth event would
    // mean the stale copy had been stored as a new one.
    EXPECT_EQ(store->Events({}).size(), 3u);
}

TEST(FileSha256Test, DigestsTheFilesBytes)
{
    const TemporaryFolder folder;
    const std::filesystem::path empty = folder.path() / "empty.hex";
    // The braces matter: with parentheses this would be a declaration of a stream called empty,
    // not a temporary that creates the file and closes it.
    std::ofstream{empty};
    // An empty file still has a digest, that of zero bytes, which sets it apart from the missing
    // file below.
    EXPECT_EQ(FileSha256(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read of the file.
    const std::filesystem::path large = folder.path() / "large.hex";
    // A million letters a, another widely published SHA-256 example, so the expected digest does
    // not depend on the code under test.
    std::ofstream(large, std::ios::binary) << std::string(1'000'000, 'a');
    EXPECT_EQ(FileSha256(large),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // This file is never created. The failure shows as an empty digest, not as an exception, which
    // would fail the test.
    EXPECT_EQ(FileSha256(folder.path() / "missing.hex"), "");
}

} // namespace
} // namespace mmp::test
