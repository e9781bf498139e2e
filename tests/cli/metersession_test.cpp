// dlmx's hold on the meter: the worker driven through its request operations, against the
// virtual meter at the far end of real socket pairs. Every outcome of a command is one of the
// session's, and dlmx's exit code follows from it.

#include "cli/metersession.h"
#include "platform/virtual/virtualstack.h"
#include "sim/virtualmeter.h"
#include "tests/support/testnames.h"

#include <cstring>
#include <functional>
#include <thread>
#include <gtest/gtest.h>

namespace mmp {
namespace {

using namespace std::chrono_literals;

SessionOptions Fast()
{
    SessionOptions options;
    options.searchTime = 300ms;
    options.timings.keepAlive = 1h;
    options.timings.searchPause = 20ms;
    options.timings.pause = 20ms;
    options.timings.firstReply = 300ms;
    options.timings.nextPart = 300ms;
    return options;
}

bool SameBytes(const ParamBlock& a, const ParamBlock& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

ParamBlock Changed(ParamBlock record)
{
    record.SerialNo = 77;
    char text[kParamTextLength];
    EncodeParamBlock(record, text);
    return record;
}

// Whatever a command ends in, the session (and with it the worker) must end cleanly too.
class MeterSessionTest : public testing::Test
{
protected:
    VirtualMeter m_meter;
    VirtualStack m_stack{m_meter};
};

TEST_F(MeterSessionTest, ConnectReadsTheRecordAndDisconnectSaysGoodbye)
{
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    EXPECT_TRUE(SameBytes(session.record(), m_meter.record()));
    EXPECT_EQ(session.address(), VirtualStack::kDefaultAddress);
    session.Disconnect();
    EXPECT_EQ(m_meter.commands(), (std::vector<std::uint8_t>{CmdReadParameters, CmdDisconnect}));
}

struct ConnectCase
{
    const char* name;
    std::function<void(VirtualStack&, VirtualMeter&, SessionOptions&)> arrange;
    SessionOutcome outcome;
};

class MeterSessionConnectTest : public MeterSessionTest,
                                public testing::WithParamInterface<ConnectCase>
{
};

TEST_P(MeterSessionConnectTest, EndsInTheOutcomeItsExitCodeFollows)
{
    SessionOptions options = Fast();
    GetParam().arrange(m_stack, m_meter, options);
    const auto start = std::chrono::steady_clock::now();
    MeterSession session(m_stack, options);
    EXPECT_EQ(session.Connect(), GetParam().outcome);
    if (GetParam().outcome == SessionOutcome::NoMeter) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, options.searchTime);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MeterSessionConnectTest,
    testing::Values(
        ConnectCase{
            "NoRadio",
            [](VirtualStack& s, VirtualMeter&, SessionOptions&) { s.setRadioPresent(false); },
            SessionOutcome::NoRadio},
        ConnectCase{
            "NoMeterInRange",
            [](VirtualStack& s, VirtualMeter&, SessionOptions&) { s.setMeterInRange(false); },
            SessionOutcome::NoMeter},
        ConnectCase{"OnlyAnotherMetersAddress",
                    [](VirtualStack&, VirtualMeter&, SessionOptions& o) {
                        o.address = BluetoothAddress(0x5CF37001020);
                    },
                    SessionOutcome::NoMeter},
        ConnectCase{"TheChosenMetersAddress",
                    [](VirtualStack&, VirtualMeter&, SessionOptions& o) {
                        o.address = VirtualStack::kDefaultAddress;
                    },
                    SessionOutcome::Done},
        ConnectCase{"FoundAfterSomeSearches",
                    [](VirtualStack& s, VirtualMeter&, SessionOptions&) { s.MissSearches(3); },
                    SessionOutcome::Done},
        ConnectCase{"BothOpensFail",
                    [](VirtualStack& s, VirtualMeter&, SessionOptions&) { s.FailOpens(2); },
                    SessionOutcome::OpenFailed},
        ConnectCase{"ReadAnsweredWithTheWrongEcho",
                    [](VirtualStack&, VirtualMeter& m, SessionOptions&) {
                        m.Script(CmdReadParameters, MeterFault::WrongEcho());
                    },
                    SessionOutcome::LinkLost}),
    test::RowName());

struct FrameCase
{
    const char* name;
    std::uint8_t command;
    std::vector<MeterFault> faults;
    SessionOutcome outcome;
};

class MeterSessionFrameTest : public MeterSessionTest, public testing::WithParamInterface<FrameCase>
{
protected:
    SessionOutcome Send(MeterSession& session)
    {
        if (GetParam().command == CmdWriteParameters) {
            return session.Write(Changed(m_meter.record()));
        }
        UploadProgress progress(stderr, false);
        return session.Upload(std::make_unique<DataRecordList>(std::vector<std::string>{
                                  ":00000001FF", " :00000001FF\t", ":00000001FF", ":00000001FF"}),
                              progress);
    }
};

// The worker reports both alike, as the loss of the link; only an answer of the meter that is
// not ACK makes a refusal.
TEST_P(MeterSessionFrameTest, TellsARefusalFromALoss)
{
    for (const MeterFault& fault : GetParam().faults) {
        m_meter.Script(GetParam().command, fault);
    }
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    EXPECT_EQ(Send(session), GetParam().outcome);
    session.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MeterSessionFrameTest,
    testing::Values(
        FrameCase{"WriteAcknowledged", CmdWriteParameters, {}, SessionOutcome::Done},
        FrameCase{"WriteAfterThreeEscapes",
                  CmdWriteParameters,
                  {MeterFault::Esc(), MeterFault::Esc(), MeterFault::Esc()},
                  SessionOutcome::Done},
        FrameCase{
            "WriteRefused", CmdWriteParameters, {MeterFault::Refuse()}, SessionOutcome::Refused},
        FrameCase{"WriteFourEscapes",
                  CmdWriteParameters,
                  {MeterFault::Esc(), MeterFault::Esc(), MeterFault::Esc(), MeterFault::Esc()},
                  SessionOutcome::Refused},
        FrameCase{"WriteNotAnswered",
                  CmdWriteParameters,
                  {MeterFault::Silent()},
                  SessionOutcome::LinkLost},
        FrameCase{
            "WriteClosed", CmdWriteParameters, {MeterFault::Close()}, SessionOutcome::LinkLost},
        FrameCase{"UploadAcknowledged", CmdUploadRecord, {}, SessionOutcome::Done},
        FrameCase{"UploadSecondRecordRefused",
                  CmdUploadRecord,
                  {MeterFault::Proper(), MeterFault::Refuse()},
                  SessionOutcome::Refused},
        FrameCase{"UploadNotAnswered",
                  CmdUploadRecord,
                  {MeterFault::Proper(), MeterFault::Silent()},
                  SessionOutcome::LinkLost}),
    test::RowName());

TEST_F(MeterSessionTest, AWriteThatTheMeterKeptIsReadBackOverANewLink)
{
    const ParamBlock written = Changed(m_meter.record());
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    ASSERT_EQ(session.Write(written), SessionOutcome::Done);
    session.Disconnect();
    session.StayWithThisMeter();
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    EXPECT_TRUE(SameBytes(session.record(), written));
    session.Disconnect();
    EXPECT_EQ(m_stack.openAttempts(), 2u);
}

TEST_F(MeterSessionTest, StayingWithThisMeterFindsNoOther)
{
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    session.Disconnect();
    session.StayWithThisMeter();
    m_stack.setAddress(BluetoothAddress(0x5CF37001020)); // another meter now in range
    EXPECT_EQ(session.Connect(), SessionOutcome::NoMeter);
}

TEST_F(MeterSessionTest, ALinkAlreadyLostIsNotWrittenTo)
{
    m_meter.Script(CmdPing, MeterFault::Close());
    SessionOptions options = Fast();
    options.timings.keepAlive = 50ms;
    MeterSession session(m_stack, options);
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    // The keep-alive finds the link gone while nothing is asked of the worker.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.Write(m_meter.record()), SessionOutcome::LinkLost);
    EXPECT_EQ(m_meter.commands(), (std::vector<std::uint8_t>{CmdReadParameters, CmdPing}));
}

} // namespace
} // namespace mmp
