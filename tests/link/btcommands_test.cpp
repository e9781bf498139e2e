// The meter's commands as the meter receives them: frames, repeats, and what the window is told.

#include "files/strtoint.h"
#include "tests/support/btfixture.h"
#include "tests/support/testnames.h"

namespace mmp::test {
namespace {

using Frame = std::vector<std::uint8_t>;

// Builds the frame a test expects: command byte, text byte for byte, then CR LF, so ":10" makes 1
// + 3 + 2 = 6 bytes. Nothing is trimmed or converted here; the caller passes the text as it should
// look on the wire.
Frame FrameOf(std::uint8_t command, std::string_view text)
{
    Frame frame(1 + text.size() + 2);
    frame[0] = command;
    std::copy(text.begin(), text.end(), frame.begin() + 1);
    frame[1 + text.size()] = 0x0D;
    frame[2 + text.size()] = 0x0A;
    return frame;
}

// A colon and hexadecimal digits, `length` characters in all.
std::string LongRecord(std::size_t length)
{
    // `length` must be at least 1, because the first character is overwritten with the colon.
    std::string record(length, 'F');
    record[0] = ':';
    return record;
}

// Turns one letter of a row's replies into the meter's behaviour. Any letter other than E, R and S
// gives the proper reply, which is how 'A' is handled. The refusal byte 0x15 reappears in the
// result texts the rows expect.
MeterFault FaultFor(char reply)
{
    switch (reply) {
    case 'E':
        return MeterFault::Esc();
    case 'R':
        return MeterFault::Refuse(0x15);
    case 'S':
        return MeterFault::Silent();
    default:
        return MeterFault::Proper();
    }
}

// Each row lists the meter's reply to each frame it gets: A(CK), E(SC), R(efusal), S(ilence).
struct WriteCase
{
    const char* name;
    // One letter per frame, so the length is also the number of frames and exchanges the test
    // expects.
    std::string replies;
    bool succeeds;
    const char* result; // what the window is told became of it

    // GoogleTest finds this overload by argument-dependent lookup and prints the row's name
    // instead of its raw bytes.
    friend void PrintTo(const WriteCase& row, std::ostream* out) { *out << row.name; }
};

class WriteParametersTest : public BTTest, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(WriteParametersTest, SendsTheCollectedRecordUntilAckAtMostFourTimes)
{
    const WriteCase& row = GetParam();
    Connect(QuickTimeOuts());
    // The replies are queued in row order before the request goes out, so the first frame already
    // meets the first letter.
    for (const char reply : row.replies) {
        m_meter.Script(CmdWriteParameters, FaultFor(reply));
    }
    ParamBlock edited;
    edited.SerialNo = 321;
    edited.InfoText[0] = 'Z';
    edited.ActiveRangeCount = 3;
    // This is the record the worker gets when it asks the window to collect the parameters, so it
    // has to be in place before the request.
    m_notes.collected = edited;
    m_bt->RequestSendParameters();
    if (row.succeeds) {
        // Each attempt ends with the lamp going idle, so "EEEA" waits for the fourth LampIdle;
        // waiting for the first would stop the test in the middle of the repeats.
        ASSERT_TRUE(ServeUntilNote("LampIdle", row.replies.size()));
    } else {
        ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    }
    // Serving a little longer lets a surplus note or frame arrive, so that the exact comparisons
    // below can catch it.
    Settle();

    Names expected = Join({{"CollectParameters"}, Exchanges(row.replies.size())});
    if (!row.succeeds) {
        expected = Join({expected, kLinkLost});
    }
    EXPECT_EQ(m_notes.names(), expected);
    EXPECT_EQ(m_bt->linkState(), row.succeeds ? LinkState::Connected : LinkState::Idle);
    EXPECT_EQ(m_notes.resultTexts(), Names{row.result});

    std::string text(kParamTextLength, '0');
    ParamBlock withChecksum = edited;
    // Encoding also sets the checksum in the record it is given. It works on a copy, and that
    // copy, not `edited`, is what the meter and the worker must end up holding.
    EncodeParamBlock(withChecksum, text.data());
    const std::vector<MeterFrame> frames = m_meter.frames();
    ASSERT_EQ(frames.size(), row.replies.size()); // never a fifth frame
    for (const MeterFrame& frame : frames) {
        // Every repeat must carry the same bytes as the first attempt.
        EXPECT_EQ(frame.bytes, FrameOf(CmdWriteParameters, text));
    }
    if (row.succeeds) {
        EXPECT_EQ(RecordHex(m_meter.record()), RecordHex(withChecksum));
        EXPECT_EQ(RecordHex(m_bt->paramBlock()), RecordHex(withChecksum));
        ASSERT_TRUE(m_notes.results.back().meterRecord);
        EXPECT_EQ(RecordHex(*m_notes.results.back().meterRecord), RecordHex(withChecksum));
    }
    // Acknowledged or not, the result lends the record as it was sent (the service history
    // keeps a refused write too).
    ASSERT_TRUE(m_notes.results.back().sentRecord);
    EXPECT_EQ(RecordHex(*m_notes.results.back().sentRecord), RecordHex(withChecksum));
}

// Only ESC earns a repeat. "EEEE" uses up the four attempts, while a refusal or silence ends the
// write on the frame it answers: "ER" expects two frames and "S" just one.
INSTANTIATE_TEST_SUITE_P(
    Replies, WriteParametersTest,
    testing::Values(WriteCase{"AckAtOnce", "A", true, "Parameters written"},
                    WriteCase{"ThreeEscThenAck", "EEEA", true, "Parameters written"},
                    WriteCase{"FourEscGiveUp", "EEEE", false,
                              "Meter refused the record: the meter asked "
                              "for it again at every attempt"},
                    WriteCase{"RefusedAtOnce", "ER", false, "Meter refused the record (0x15)"},
                    WriteCase{"Silent", "S", false,
                              "Link lost while writing the parameters: no "
                              "answer within 0.3 s"}),
    RowName());

struct UploadCase
{
    const char* name;
    // The records as handed to the upload, before trimming. There may be more of them than A's in
    // `replies` when the upload stops early.
    std::vector<std::string> records;
    // The reply to each frame, in order; A marks a record's end.
    std::string replies;
    bool succeeds;
    const char* result;

    friend void PrintTo(const UploadCase& row, std::ostream* out) { *out << row.name; }
};

class UploadRecordsTest : public BTTest, public testing::WithParamInterface<UploadCase>
{
};

TEST_P(UploadRecordsTest, SendsEachRecordUntilAckWithItsOwnAttemptCount)
{
    const UploadCase& row = GetParam();
    Connect(QuickTimeOuts());
    for (const char reply : row.replies) {
        m_meter.Script(CmdUploadRecord, FaultFor(reply));
    }
    // The worker takes ownership of the list. It is built from a copy of the row's records, which
    // the expectations below still need.
    m_bt->RequestUpload(std::make_unique<DataRecordList>(row.records));
    // This note ends a failed upload as well as a good one, so one wait serves both. The link-lost
    // notes come after it and are picked up by Settle.
    ASSERT_TRUE(ServeUntilNote("EndUploadProgress"));
    Settle();

    Names expected{"BeginUploadProgress"};
    std::vector<std::string> acknowledged;
    std::size_t record = 0;
    // Replays the replies to work out the expected notes. Each letter is one exchange, but only an
    // A steps the progress and moves on to the next record. "AEEEE" gives one step, for ":00",
    // then four exchanges spent on ":01" with no step.
    for (const char reply : row.replies) {
        expected = Join({expected, Exchanges(1)});
        if (reply == 'A') {
            expected.push_back("StepUploadProgress");
            acknowledged.emplace_back(Trim(row.records[record++]));
        }
    }
    expected.push_back("EndUploadProgress");
    if (!row.succeeds) {
        expected = Join({expected, kLinkLost});
    }
    EXPECT_EQ(m_notes.names(), expected);
    // The window is told the full number of records at the start, even when the upload ends before
    // reaching them all.
    EXPECT_EQ(m_notes.uploadCount, row.records.size());
    EXPECT_EQ(m_meter.frameCount(), row.replies.size());
    EXPECT_EQ(m_meter.uploadedRecords(), acknowledged);
    EXPECT_EQ(m_notes.resultTexts(), Names{row.result});
    EXPECT_EQ(m_bt->linkState(), row.succeeds ? LinkState::Connected : LinkState::Idle);
}

// "EEEAEEEAEEEAEEEA" has twelve ESC replies in 16 frames and still succeeds, because the attempt
// count starts afresh with each record. The last two rows pin the length limit: 1020 characters go
// out, 1021 do not. The record that is too long gets no frame, the one after it is not tried, and
// the link is given up.
INSTANTIATE_TEST_SUITE_P(
    Replies, UploadRecordsTest,
    testing::Values(
        UploadCase{
            "ThreeRecordsFirstEsc", {":00", ":01", ":02"}, "EAAA", true, "Upload: 3 records sent"},
        UploadCase{"ThreeEscBeforeEveryRecord",
                   {":00", ":01", ":02", ":03"},
                   "EEEAEEEAEEEAEEEA",
                   true,
                   "Upload: 4 records sent"},
        UploadCase{"FourEscEndTheUpload",
                   {":00", ":01", ":02"},
                   "AEEEE",
                   false,
                   "Upload: meter refused record 2 of 3: the meter asked for it again at every "
                   "attempt; 1 record sent"},
        UploadCase{"RefusalEndsTheUpload",
                   {":00", ":01", ":02"},
                   "AER",
                   false,
                   "Upload: meter refused record 2 of 3 (0x15); 1 record sent"},
        UploadCase{"SilenceEndsTheUpload",
                   {":00", ":01"},
                   "S",
                   false,
                   "Link lost during the upload: no answer within 0.3 s; 0 of 2 records sent"},
        UploadCase{"EmptyList", {}, "", true, "Upload: 0 records sent"},
        UploadCase{"LongestRecordGoesOut", {LongRecord(1020)}, "A", true, "Upload: 1 record sent"},
        UploadCase{"TooLongRecordIsNeverSent",
                   {":00", LongRecord(1021), ":01"},
                   "A",
                   false,
                   "Upload: record 2 of 3 is too long to send; 1 record sent"}),
    RowName());

TEST_F(BTTest, UploadSendsTheTrimmedRecordInTheAnsiCodePage)
{
    Connect();
    // Trimming takes off the control character 0x01 as well as blanks, tab and CR. The two UTF-8
    // bytes C3 A9 become the single byte E9.
    m_bt->RequestUpload(std::make_unique<DataRecordList>(
        std::vector<std::string>{"  :0A0B0C0D0E\t", ":10\r", "\x01:caf\xC3\xA9 "}));
    ASSERT_TRUE(ServeUntilNote("EndUploadProgress"));
    const std::vector<MeterFrame> frames = m_meter.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, FrameOf(CmdUploadRecord, ":0A0B0C0D0E"));
    // Command byte, 11 characters and CR LF: 1 + 11 + 2.
    EXPECT_EQ(frames[0].bytes.size(), 14u);
    EXPECT_EQ(frames[1].bytes, FrameOf(CmdUploadRecord, ":10"));
    EXPECT_EQ(frames[2].bytes, FrameOf(CmdUploadRecord, ":caf\xE9"));
}

struct ReadCase
{
    const char* name;
    MeterFault fault;
    // The meter holds a record whose checksum does not match its contents; the reply itself is
    // still well formed.
    bool wrongChecksum;
    bool succeeds;
    const char* result;

    friend void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }
};

class ReadParametersTest : public BTTest, public testing::WithParamInterface<ReadCase>
{
};

// A read that fails leaves ParamBlock and the first-read store as they were and shows nothing.
TEST_P(ReadParametersTest, TakesTheRecordOnlyFromAWellFormedReply)
{
    const ReadCase& row = GetParam();
    ParamBlock held = VirtualMeter::DefaultRecord();
    if (row.wrongChecksum) {
        // An exclusive or with a non-zero value is certain to change the checksum, whatever it
        // was.
        held.BlockChecksum ^= 0x5A;
    }
    m_meter.setRecord(held);
    m_meter.Script(CmdReadParameters, row.fault);
    // Started without connecting, because the read under test is itself the last step of
    // connecting.
    Start(QuickTimeOuts());
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote(row.succeeds ? "ShowParameters" : "ReportLinkLost"));
    Settle();
    // A failed read brings all the notes of a good connection except the last.
    const Names opened(kSearchAndConnect.begin(), kSearchAndConnect.end() - 1);
    if (row.succeeds) {
        EXPECT_EQ(m_notes.names(), kSearchAndConnect);
        EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(held));
        ASSERT_NE(m_bt->firstReadStore().FindFirstRead(VirtualStack::kDefaultAddress.value()),
                  nullptr);
        EXPECT_EQ(m_bt->linkState(), LinkState::Connected);
        // The meter's own record, before showing it wrote any date into it.
        ASSERT_TRUE(m_notes.results.back().meterRecord);
        EXPECT_EQ(RecordHex(*m_notes.results.back().meterRecord), RecordHex(held));
    } else {
        EXPECT_EQ(m_notes.names(), Join({opened, kLinkLost}));
        EXPECT_EQ(RecordHex(m_bt->paramBlock()), RecordHex(ParamBlock{}));
        EXPECT_EQ(m_bt->firstReadStore().size(), 0u);
        EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
    }
    // Only a write lends the record it sent.
    ASSERT_FALSE(m_notes.results.empty());
    EXPECT_FALSE(m_notes.results.back().sentRecord);
    // "Connected" is reported before the read, so it is there even when the read then fails.
    EXPECT_EQ(m_notes.resultTexts(), (Names{"Connected", row.result}));
}

// The reply is 1 echo byte, 514 digits and 2 closing bytes, at positions 0 to 516. Position 516 is
// therefore a closing byte, whose value does not matter, while 200 falls among the digits, where
// 'G' spoils the record. A read is not repeated on ESC: the single byte falls short of a whole
// reply, and the exchange times out.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadParametersTest,
    testing::Values(ReadCase{"WellFormed", MeterFault::Proper(), false, true, "Parameters read"},
                    ReadCase{"AnythingInTheLastTwoBytes", MeterFault::Garble(516, 0x00), false,
                             true, "Parameters read"},
                    ReadCase{"WrongChecksumIsStillTaken", MeterFault::Proper(), true, true,
                             "Parameters read"},
                    ReadCase{"WrongEcho", MeterFault::WrongEcho(0x14), false, false,
                             "Meter refused to send its parameters (0x14)"},
                    ReadCase{"NotHexadecimal", MeterFault::Garble(200, 'G'), false, false,
                             "Link lost while reading the parameters: the record arrived garbled"},
                    ReadCase{"EscInsteadOfTheRecord", MeterFault::Esc(), false, false,
                             "Link lost while reading the parameters: no answer within 0.3 s"}),
    RowName());

// The first record read from a meter stays the one to go back to, through writes, reconnections
// and other meters.
TEST_F(BTTest, RevertRestoresTheFirstReadRecordOfThisMeterThenPings)
{
    const ParamBlock first = VirtualMeter::DefaultRecord();
    Connect();
    ParamBlock edited = first;
    edited.SerialNo = 999;
    m_notes.collected = edited;
    m_bt->RequestSendParameters();
    ASSERT_TRUE(ServeUntilNote("LampIdle"));
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    m_bt->RequestSearch(); // the same meter, now holding the edited record
    ASSERT_TRUE(ServeUntilNote("ShowParameters"));
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    // 999 shows that the write reached the meter, so this second read differs from the first one.
    EXPECT_EQ(m_notes.shown->SerialNo, 999);
    // Both logs are emptied so that the checks below see only what the revert does.
    m_notes.clear();
    m_meter.ClearLog();

    m_bt->RequestRevert();
    // The ping is the revert's last step, so its frame marks the point where the restored record
    // has already been shown.
    ASSERT_TRUE(ServeUntil([&] { return m_meter.frameCount() == 1; }));
    Settle();
    EXPECT_EQ(m_notes.names(), Names{"ShowParameters"});
    EXPECT_EQ(m_notes.resultTexts(), Names{"First parameters restored in the editor, not sent"});
    EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(first));
    EXPECT_EQ(RecordHex(m_bt->paramBlock()), RecordHex(first));
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{0x14}); // nothing written: just the ping
    // Reading the same address again added no second entry.
    EXPECT_EQ(m_bt->firstReadStore().size(), 1u);
    EXPECT_EQ(m_bt->linkState(), LinkState::Connected);
}

TEST_F(BTTest, RevertKeepsEachMetersOwnFirstRecord)
{
    Connect();
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    ParamBlock other = VirtualMeter::DefaultRecord();
    other.SerialNo = 2;
    m_meter.setRecord(other);
    // First records are kept by address, so the new address makes this a different meter to the
    // store.
    m_stack.setAddress(BluetoothAddress(0xAABBCCDDEEFF));
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("ShowParameters"));
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    // Without this, the ShowParameters note from the search would satisfy the wait after the
    // revert at once.
    m_notes.clear();
    m_bt->RequestRevert();
    ASSERT_TRUE(ServeUntilNote("ShowParameters"));
    EXPECT_EQ(m_notes.shown->SerialNo, 2);
    EXPECT_EQ(m_bt->firstReadStore().size(), 2u);
}

TEST_F(BTTest, RevertWhosePingFailsLosesTheLink)
{
    Connect(QuickTimeOuts());
    // 0x06 acknowledges a write, but a ping accepts only its own byte, 0x14, as the answer.
    m_meter.Script(CmdPing, MeterFault::WrongEcho(0x06));
    m_bt->RequestRevert();
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    Settle();
    // The record is restored in the editor before the ping, so it stays shown although the link is
    // then lost.
    EXPECT_EQ(m_notes.names(), Join({{"ShowParameters"}, kLinkLost}));
    EXPECT_EQ(m_notes.resultTexts(), (Names{"First parameters restored in the editor, not sent",
                                            "Meter answered the link check wrongly (0x06)"}));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

TEST_F(BTTest, DisconnectIsReported)
{
    Connect();
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    Settle();
    EXPECT_EQ(m_notes.resultTexts(), Names{"Disconnected"});
    // The result still names the meter's address after the link to it has gone.
    EXPECT_EQ(m_notes.results.back().result.address, VirtualStack::kDefaultAddress);
}

// The window's time-out by default, in the words the status line shows.
TEST(LinkResultTest, IdleLinkLostWithTheDefaultTimeOut)
{
    LinkResult lost;
    lost.event = LinkEvent::Lost;
    lost.task = LinkTask::Ping;
    lost.fault = LinkFault::NoReply;
    // Taken from the default timings rather than written as 5 s, so a changed default shows up in
    // the expected text.
    lost.replyTimeOut = BTTimings{}.firstReply;
    EXPECT_EQ(DescribeLinkResult(lost), "Link lost while idle: no answer within 5 s");
    // Only the fault changes. The time-out is still set, but the text for a closed link leaves it
    // out.
    lost.fault = LinkFault::Closed;
    EXPECT_EQ(DescribeLinkResult(lost), "Link lost while idle: the meter closed the link");
}

} // namespace
} // namespace mmp::test
