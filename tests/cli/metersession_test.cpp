// dlmx's hold on the meter: the worker driven through its request operations, against the
// virtual meter at the far end of real socket pairs. Every outcome of a command is one of the
// session's, and dlmx's exit code follows from it.

#include "cli/metersession.h"
#include "sim/virtualmeter.h"
#include "tests/support/testnames.h"
#include "tests/support/virtualstack.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace mmp {
namespace {

using namespace std::chrono_literals;

// Connects a MeterSession through a VirtualStack to a VirtualMeter, and checks the outcome it
// returns together with the commands, searches and opens that the two recorded. Faults are set on
// the meter or the stack beforehand, then the session connects, sends its command and disconnects.
// Fast() gives the tests their common options: waits of 300ms at most keep the failing cases
// short, and a keep-alive of an hour keeps pings out of the command lists. Tests that need another
// search time, address, PIN or keep-alive change their own copy before the session is built.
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

// Compares the full memory of both blocks, so a difference in any byte counts, whichever field it
// belongs to.
bool SameBytes(const ParamBlock& a, const ParamBlock& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Takes its argument by value, so the meter's own record is untouched. EncodeParamBlock works on
// that copy and its text is thrown away; the caller gets the record as it stands after the call.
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
    // Declared before the stack, which is built on it and must be destroyed first. The sessions
    // are locals of the tests and so end before both.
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
    // The goodbye is sent and not answered: the meter's thread may take it after Disconnect
    // returns.
    EXPECT_TRUE(m_meter.WaitForFrames(2, 5s));
    // The exact list also shows that connecting costs one read and that no ping came in between.
    EXPECT_EQ(m_meter.commands(), (std::vector<std::uint8_t>{CmdReadParameters, CmdDisconnect}));
}

struct ConnectCase
{
    const char* name;
    // Gets the options by reference, since some rows change what the session looks for and not the
    // stack or the meter.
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
    // Has to run before the session is built, because the session is handed the options at
    // construction.
    GetParam().arrange(m_stack, m_meter, options);
    const auto start = std::chrono::steady_clock::now();
    MeterSession session(m_stack, options);
    EXPECT_EQ(session.Connect(), GetParam().outcome);
    // NoMeter may be returned only once the whole search time is used up. The other outcomes have
    // no lower limit, as they can be known sooner.
    if (GetParam().outcome == SessionOutcome::NoMeter) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, options.searchTime);
    }
}

// BothOpensFail needs two failures because one failed open is tried again. The last row opens its
// link and then gets a wrong answer to the first read, which counts as a lost link and not as a
// failed open.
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
    // Taken in turn, one for each frame of the command: Proper then Refuse lets the first upload
    // record through and refuses the second. An empty list leaves the meter answering normally.
    std::vector<MeterFault> faults;
    SessionOutcome outcome;
};

class MeterSessionFrameTest : public MeterSessionTest, public testing::WithParamInterface<FrameCase>
{
protected:
    // Turns the row's command byte into the session call that sends it; whatever is not a write is
    // run as an upload.
    SessionOutcome Send(MeterSession& session)
    {
        if (GetParam().command == CmdWriteParameters) {
            return session.Write(Changed(m_meter.record()));
        }
        UploadProgress progress(stderr, false);
        // Several records, so that a fault in second place falls in the middle of an upload. The
        // second one carries a leading space and a trailing tab, and the upload must be
        // acknowledged all the same.
        return session.Upload(std::make_unique<DataRecordList>(std::vector<std::string>{
                                  ":00000001FF", " :00000001FF\t", ":00000001FF", ":00000001FF"}),
                              progress);
    }
};

// The worker reports both alike, as the loss of the link; only an answer of the meter that is
// not ACK makes a refusal.
TEST_P(MeterSessionFrameTest, TellsARefusalFromALoss)
{
    // Can be scripted before Connect because faults are kept by command: the read that Connect
    // sends does not use up those meant for a write or an upload.
    for (const MeterFault& fault : GetParam().faults) {
        m_meter.Script(GetParam().command, fault);
    }
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    EXPECT_EQ(Send(session), GetParam().outcome);
    // Also called after a refusal or a loss, so Disconnect has to cope with a link that is already
    // gone.
    session.Disconnect();
}

// The escape rows mark the limit of repeats: after three escapes the fourth try is acknowledged
// and the write is Done, while a fourth escape ends it as Refused. Silence and a closed link are
// both LinkLost.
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

struct FailedOpenCase
{
    const char* name;
    ConnectFailure reason;
    // Whether the session is told the address or has to find the meter by searching; it must
    // report the same address either way.
    bool addressGiven;
    std::size_t attempts; // a second try only where it can help
};

class MeterSessionFailedOpenTest : public testing::TestWithParam<FailedOpenCase>
{
protected:
    // Not the stack's default: an address left unset would not pass for it.
    static constexpr BluetoothAddress kMeter{0x5CF37001020A};
    // This fixture has its own meter and stack, as the shared one builds its stack with the
    // default address.
    VirtualMeter m_meter;
    VirtualStack m_stack{m_meter, kMeter};
};

TEST_P(MeterSessionFailedOpenTest, TellsWhyAndWhichMeter)
{
    // Two failures are ready, enough for the retry. Where the reason rules out a second try, one
    // of them stays unused and openAttempts() gives 1.
    m_stack.FailOpens(2, GetParam().reason);
    SessionOptions options = Fast();
    if (GetParam().addressGiven) {
        options.address = kMeter;
    }
    MeterSession session(m_stack, options);
    EXPECT_EQ(session.Connect(), SessionOutcome::OpenFailed);
    EXPECT_EQ(session.connectFailure(), GetParam().reason);
    // The address must be known although no link was made, so that the user can be told which
    // meter failed.
    EXPECT_EQ(session.address(), kMeter);
    EXPECT_EQ(m_stack.openAttempts(), GetParam().attempts);
}

// Only NotAnswering is worth a second try. A held profile, a missing serial port or a required PIN
// would give the same answer again, so those rows expect a single attempt.
INSTANTIATE_TEST_SUITE_P(
    Reasons, MeterSessionFailedOpenTest,
    testing::Values(FailedOpenCase{"NotAnswering", ConnectFailure::NotAnswering, false, 2},
                    FailedOpenCase{"NotAnsweringAtTheGivenAddress", ConnectFailure::NotAnswering,
                                   true, 2},
                    FailedOpenCase{"ProfileHeld", ConnectFailure::ProfileHeld, true, 1},
                    FailedOpenCase{"NoSerialPort", ConnectFailure::NoSerialPort, false, 1},
                    FailedOpenCase{"PinRequired", ConnectFailure::PinRequired, false, 1}),
    test::RowName());

struct RememberedCase
{
    const char* name;
    bool addressGiven;
    bool inRange; // for the inquiry after the paired meter did not answer
    SessionOutcome outcome;
};

class MeterSessionRememberedTest : public MeterSessionTest,
                                   public testing::WithParamInterface<RememberedCase>
{
};

// A paired meter is tried before any inquiry; when it does not answer, the search goes on
// within the same search time, and a failed open of it alone is no failure of the command.
TEST_P(MeterSessionRememberedTest, APairedMeterThatDoesNotAnswerSendsTheSearchOn)
{
    m_stack.setRemembered(true);
    // Just one failure, spent on the paired meter's open; an open after the inquiry succeeds.
    m_stack.FailOpens(1, ConnectFailure::NotAnswering);
    SessionOptions options = Fast();
    // Longer than Fast() gives, since the failed open and the inquiry share this one allowance.
    options.searchTime = 1s;
    if (GetParam().addressGiven) {
        options.address = VirtualStack::kDefaultAddress;
    }
    // The paired meter is reported before any inquiry, in range or not; the inquiry after its
    // failed open decides.
    m_stack.setMeterInRange(GetParam().inRange);
    const auto start = std::chrono::steady_clock::now();
    MeterSession session(m_stack, options);
    EXPECT_EQ(session.Connect(), GetParam().outcome);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Exactly two entries are expected in all rows, also where nothing is found until the time
    // runs out.
    EXPECT_EQ(m_stack.searchesBegun(), (std::vector<bool>{true, false}));
    if (GetParam().outcome == SessionOutcome::NoMeter) {
        // With a search time of 1s the result must come between 1s and 3s: not before the time is
        // used up, and not much later because of the failed open.
        EXPECT_GE(elapsed, options.searchTime);
        EXPECT_LT(elapsed, options.searchTime + 2s);
        EXPECT_EQ(m_stack.openAttempts(), 1u);
    } else {
        // The first open failed on the paired meter, the second reached it after the inquiry.
        EXPECT_EQ(m_stack.openAttempts(), 2u);
        EXPECT_TRUE(SameBytes(session.record(), m_meter.record()));
        session.Disconnect();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MeterSessionRememberedTest,
    testing::Values(RememberedCase{"FoundAgainByTheInquiry", false, true, SessionOutcome::Done},
                    RememberedCase{"FoundAgainAtTheGivenAddress", true, true, SessionOutcome::Done},
                    RememberedCase{"NotInRange", false, false, SessionOutcome::NoMeter},
                    RememberedCase{"NotInRangeAtTheGivenAddress", true, false,
                                   SessionOutcome::NoMeter}),
    test::RowName());

// A stack whose meter pairs the old way: the first open asks the question that the session
// set, and only the meter's PIN pairs it.
class PairingStack final : public VirtualStack
{
public:
    PairingStack(VirtualMeter& meter, std::string pin) : VirtualStack(meter), m_pin(std::move(pin))
    {
    }

    // Keeps a plain pointer to an object it does not own. Null means that no question is set, so
    // whoever set one must withdraw it before it is destroyed.
    void SetPinQuestion(PinQuestion* question) override { m_question = question; }
    // Asks for the PIN before any link exists and hands over to the base class only when it
    // matches. Each other way out stores its reason in m_failure and returns null.
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override
    {
        // Counts opens, even one made while no question is set, so a count of 1 also shows that
        // the open was not repeated.
        ++m_questions;
        const std::optional<std::string> pin =
            m_question ? m_question->AskPin(std::string(DeviceName), address) : std::nullopt;
        if (!pin) {
            // Without an answer the reason depends on the question: PinRequired if it says there
            // is nobody to ask, otherwise PinCancelled, which also covers having no question at
            // all.
            m_failure = m_question && m_question->nobodyToAsk() ? ConnectFailure::PinRequired
                                                                : ConnectFailure::PinCancelled;
            return nullptr;
        }
        if (*pin != m_pin) {
            m_failure = ConnectFailure::PairingRefused;
            return nullptr;
        }
        return VirtualStack::OpenStream(address);
    }
    ConnectFailure LastOpenFailure() const override
    {
        // A failed pairing never reaches the base class, so its reason is kept here and goes
        // first; with none stored, the base class answers.
        return m_failure ? *m_failure : VirtualStack::LastOpenFailure();
    }
    PinQuestion* question() const { return m_question; }
    std::size_t questions() const { return m_questions; }

private:
    const std::string m_pin;
    PinQuestion* m_question = nullptr;
    std::optional<ConnectFailure> m_failure;
    std::size_t m_questions = 0;
};

struct PinCase
{
    const char* name;
    std::optional<std::string> pin;
    SessionOutcome outcome;
    // Checked after a success too, where it must be None.
    ConnectFailure failure;
};

class MeterSessionPinTest : public testing::TestWithParam<PinCase>
{
protected:
    VirtualMeter m_meter;
    PairingStack m_stack{m_meter, "1234"};
};

// The PIN of the options is the one answer; none asked for is sent twice.
TEST_P(MeterSessionPinTest, AnswersTheMetersQuestionWithThePinGiven)
{
    SessionOptions options = Fast();
    // Left empty in the NoneGiven row, where the question must then report that there is nobody to
    // ask.
    options.pin = GetParam().pin;
    {
        // The inner block destroys the session while the stack lives on, which the check after it
        // depends on.
        MeterSession session(m_stack, options);
        EXPECT_EQ(session.Connect(), GetParam().outcome);
        EXPECT_EQ(session.connectFailure(), GetParam().failure);
        // One question even for the wrong PIN: "0000" against "1234" ends in PairingRefused, with
        // no second open.
        EXPECT_EQ(m_stack.questions(), 1u);
        session.Disconnect();
    }
    // The session must have taken its question back by the time it is gone, or the stack would
    // hold a dangling pointer.
    EXPECT_EQ(m_stack.question(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Pins, MeterSessionPinTest,
    testing::Values(PinCase{"Right", "1234", SessionOutcome::Done, ConnectFailure::None},
                    PinCase{"Wrong", "0000", SessionOutcome::OpenFailed,
                            ConnectFailure::PairingRefused},
                    PinCase{"NoneGiven", std::nullopt, SessionOutcome::OpenFailed,
                            ConnectFailure::PinRequired}),
    test::RowName());

TEST_F(MeterSessionTest, AWriteThatTheMeterKeptIsReadBackOverANewLink)
{
    // Taken before the write, so the later comparison is with what was sent and not with what the
    // meter holds by then.
    const ParamBlock written = Changed(m_meter.record());
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    ASSERT_EQ(session.Write(written), SessionOutcome::Done);
    session.Disconnect();
    // Called between the two connections, so that the second search accepts only the meter just
    // written to.
    session.StayWithThisMeter();
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    EXPECT_TRUE(SameBytes(session.record(), written));
    session.Disconnect();
    // One open for each Connect: the record compared above came over a second link, not from the
    // first.
    EXPECT_EQ(m_stack.openAttempts(), 2u);
}

TEST_F(MeterSessionTest, StayingWithThisMeterFindsNoOther)
{
    MeterSession session(m_stack, Fast());
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    session.Disconnect();
    session.StayWithThisMeter();
    // The same stack now answers under a different address, so the session finds a meter but must
    // not take it.
    m_stack.setAddress(BluetoothAddress(0x5CF37001020)); // another meter now in range
    EXPECT_EQ(session.Connect(), SessionOutcome::NoMeter);
}

TEST_F(MeterSessionTest, ALinkAlreadyLostIsNotWrittenTo)
{
    m_meter.Script(CmdPing, MeterFault::Close());
    SessionOptions options = Fast();
    // Short enough for a ping to fall well within the 500ms sleep below; with the hour from Fast()
    // none would be sent.
    options.timings.keepAlive = 50ms;
    MeterSession session(m_stack, options);
    ASSERT_EQ(session.Connect(), SessionOutcome::Done);
    // The keep-alive finds the link gone while nothing is asked of the worker.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.Write(m_meter.record()), SessionOutcome::LinkLost);
    // No write command in the list: LinkLost was returned without a frame going out. The single
    // ping shows that the worker did not go on pinging after the loss.
    EXPECT_EQ(m_meter.commands(), (std::vector<std::uint8_t>{CmdReadParameters, CmdPing}));
}

} // namespace
} // namespace mmp
