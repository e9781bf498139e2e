// The worker against a meter that the test plays itself, byte for byte, on the far end of a
// socket pair. Every byte of the meter's language is written out here as a literal, never taken
// from the header that the worker and the virtual meter share: a wrong constant there fails.

#include "tests/support/btfixture.h"
#include "tests/support/socketpairstack.h"
#include "tests/support/testnames.h"

#include <poll.h>
#include <sys/socket.h>

namespace mmp::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

Bytes Text(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The record's 514 hexadecimal digits; sets its checksum.
std::string RecordText(ParamBlock& record)
{
    std::string text(kParamTextLength, '0');
    EncodeParamBlock(record, text.data());
    return text;
}

class PlayedMeterTest : public WorkerTest
{
protected:
    PlayedMeterTest() : WorkerTest(m_stack) {}

    // Serves the main thread until the worker has opened a stream, and takes its far end.
    void TakePeer()
    {
        m_peer.reset();
        ASSERT_TRUE(m_main.ServeUntil(
            [&] {
                if (!m_peer) {
                    m_peer = m_stack.TakePeer(std::chrono::milliseconds(0));
                }
                return m_peer != nullptr;
            },
            20s));
    }

    // What the worker sends, until `count` bytes are in; fewer when the time ran out first.
    // The main thread is served meanwhile: the worker moves the lamp before it sends.
    Bytes Receive(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        Bytes bytes;
        m_main.ServeUntil(
            [&] {
                std::uint8_t chunk[1024];
                while (bytes.size() < count && m_peer->WaitReadable(std::chrono::microseconds(0)) ==
                                                   LinkStream::Wait::Readable) {
                    const auto got =
                        m_peer->Receive(chunk, std::min(sizeof chunk, count - bytes.size()));
                    if (got <= 0) {
                        m_peerClosed = got == LinkStream::kClosed;
                        return true;
                    }
                    bytes.insert(bytes.end(), chunk, chunk + got);
                }
                return bytes.size() >= count;
            },
            timeout);
        return bytes;
    }

    void Reply(const Bytes& bytes) { ASSERT_TRUE(m_peer->Send(bytes.data(), bytes.size())); }

    // Search and connect, the read answered with the record. With stopReading the far end
    // reads nothing after the read frame: every later send of the worker fails.
    void Connect(ParamBlock record, BTTimings timings = Fast(), bool stopReading = false)
    {
        Start(timings);
        m_bt->RequestSearch();
        TakePeer();
        ASSERT_EQ(Receive(1), Bytes{0x13});
        if (stopReading) {
            ASSERT_EQ(::shutdown(m_peer->fd(), SHUT_RD), 0);
        }
        Reply(Concat({{0x13}, Text(RecordText(record)), {0x0D, 0x0A}}));
        ASSERT_TRUE(ServeUntilState(LinkState::Connected));
        ASSERT_EQ(m_notes.names(), kSearchAndConnect);
        m_notes.clear();
    }

    SocketPairStack m_stack;
    std::unique_ptr<PosixStream> m_peer;
    bool m_peerClosed = false;
};

TEST_F(PlayedMeterTest, EveryFrameAndEveryReplyIsTheMetersOwnBytes)
{
    ParamBlock held = VirtualMeter::DefaultRecord();
    held.SerialNo = 0x0A0B;
    RecordText(held);
    Connect(held);
    ASSERT_TRUE(m_notes.shown.has_value());
    EXPECT_EQ(RecordHex(m_bt->paramBlock()), RecordHex(held));

    // Write: ESC asks for the same frame again, ACK takes it.
    ParamBlock edited = held;
    edited.SerialNo = 0x0102;
    m_notes.collected = edited;
    m_bt->RequestSendParameters();
    const Bytes writeFrame = Concat({{0x12}, Text(RecordText(edited)), {0x0D, 0x0A}});
    EXPECT_EQ(Receive(517), writeFrame);
    Reply({0x1B});
    EXPECT_EQ(Receive(517), writeFrame);
    Reply({0x06});
    ASSERT_TRUE(ServeUntilNote("LampIdle", 2));
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));

    // Upload: the trimmed record between the command byte and CR LF; ESC, then ACK.
    m_bt->RequestUpload(std::make_unique<DataRecordList>(std::vector<std::string>{" :0A1B\r\n"}));
    const Bytes uploadFrame{0x11, ':', '0', 'A', '1', 'B', 0x0D, 0x0A};
    EXPECT_EQ(Receive(8), uploadFrame);
    Reply({0x1B});
    EXPECT_EQ(Receive(8), uploadFrame);
    Reply({0x06});
    ASSERT_TRUE(ServeUntilNote("EndUploadProgress"));

    // Revert shows the first record read, then pings.
    m_bt->RequestRevert();
    EXPECT_EQ(Receive(1), Bytes{0x14});
    Reply({0x14});
    ASSERT_TRUE(ServeUntilNote("ShowParameters"));
    EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(held));

    m_bt->RequestDisconnect();
    EXPECT_EQ(Receive(1), Bytes{0x19});
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    EXPECT_EQ(Receive(1), Bytes{});
    EXPECT_TRUE(m_peerClosed);

    EXPECT_EQ(m_notes.names(), Join({{"CollectParameters"},
                                     Exchanges(2),
                                     {"BeginUploadProgress"},
                                     Exchanges(2),
                                     {"StepUploadProgress", "EndUploadProgress"},
                                     {"ShowParameters", "LampOff", "EnterDisconnectedView"}}));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

TEST_F(PlayedMeterTest, KeepAlivePingIsAnsweredWithItsOwnByte)
{
    BTTimings timings = QuickTimeOuts();
    timings.keepAlive = 50ms;
    Connect(VirtualMeter::DefaultRecord(), timings);
    for (int ping = 0; ping < 3; ++ping) {
        EXPECT_EQ(Receive(1), Bytes{0x14});
        Reply({0x14});
    }
    // Acknowledged as if it were a write: not the ping's answer.
    EXPECT_EQ(Receive(1), Bytes{0x14});
    Reply({0x06});
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    EXPECT_EQ(m_notes.names(), kLinkLost);
}

// The meter stops reading: the worker's next send fails at once (EPIPE), long before a reply
// could have timed out, and the link is lost. A disconnect goes on regardless.
struct SendFailureCase
{
    const char* name;
    std::function<void(BT&)> request; // nothing: the keep-alive's ping
    Names notes;

    friend void PrintTo(const SendFailureCase& row, std::ostream* out) { *out << row.name; }
};

class SendFailureTest : public PlayedMeterTest, public testing::WithParamInterface<SendFailureCase>
{
};

TEST_P(SendFailureTest, EndsTheExchangeAtOnce)
{
    const SendFailureCase& row = GetParam();
    BTTimings timings = Fast();
    timings.firstReply = 30s;
    timings.nextPart = 30s;
    timings.keepAlive = row.request ? std::chrono::milliseconds(1h) : 200ms;
    Connect(VirtualMeter::DefaultRecord(), timings, true);
    const auto start = Clock::now();
    if (row.request) {
        row.request(*m_bt);
    }
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    m_main.ServeFor(100ms);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(m_notes.names(), row.notes);
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SendFailureTest,
    testing::Values(
        SendFailureCase{"KeepAlivePing", nullptr, kLinkLost},
        SendFailureCase{"WriteParameters", [](BT& bt) { bt.RequestSendParameters(); },
                        Join({{"CollectParameters"}, Exchanges(1), kLinkLost})},
        SendFailureCase{
            "UploadRecords",
            [](BT& bt) {
                bt.RequestUpload(
                    std::make_unique<DataRecordList>(std::vector<std::string>{":00", ":01"}));
            },
            Join({{"BeginUploadProgress"}, Exchanges(1), {"EndUploadProgress"}, kLinkLost})},
        SendFailureCase{"RevertPing", [](BT& bt) { bt.RequestRevert(); },
                        Join({{"ShowParameters"}, kLinkLost})},
        SendFailureCase{"Disconnect",
                        [](BT& bt) { bt.RequestDisconnect(); },
                        {"LampOff", "EnterDisconnectedView"}}),
    RowName());

TEST_F(PlayedMeterTest, ReadWhoseSendFailsLosesTheNewLink)
{
    BTTimings timings = Fast();
    timings.firstReply = 30s;
    Start(timings);
    m_bt->RequestSearch();
    // Taken while the worker waits for LampIdle, so the far end stops reading before the read
    // goes out.
    TakePeer();
    ASSERT_EQ(::shutdown(m_peer->fd(), SHUT_RD), 0);
    const auto start = Clock::now();
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(m_notes.names(),
              Join({{kSearchAndConnect.begin(), kSearchAndConnect.end() - 1}, kLinkLost}));
}

} // namespace
} // namespace mmp::test
