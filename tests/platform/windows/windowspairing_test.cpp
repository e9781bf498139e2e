// Why a link could not be opened on Windows, and pairing: the codes Windows documents for a
// failed connect, socket and pairing, each with its reason; then the stack pairing the meter on
// a fake PC (a PIN given, a wrong one, a cancelled question, a "just works" meter, nobody to
// ask, a pairing the meter lost) and the worker, which never sends a refused PIN again.

#include "link/bt.h"
#include "platform/windows/windowsfailure.h"
#include "protocol/meterprotocol.h"
#include "tests/platform/windows/loopbackmeter.h"
#include "tests/support/answeredpin.h"
#include "tests/support/btfixture.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <winsock2.h>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// ---- The codes -----------------------------------------------------------------------------

struct CodeCase
{
    std::string name;
    std::function<ConnectFailure()> reason;
    ConnectFailure expected;

    friend void PrintTo(const CodeCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsFailureTest : public testing::TestWithParam<CodeCase>
{
};

TEST_P(WindowsFailureTest, GivesTheReasonWhoseRemedyFits)
{
    const ConnectFailure reason = GetParam().reason();
    EXPECT_EQ(reason, GetParam().expected)
        << ConnectFailureName(reason) << " instead of " << ConnectFailureName(GetParam().expected);
}

CodeCase Connect(std::string name, int code, ConnectFailure expected, bool pairedBefore = false)
{
    return {"Connect" + name, [=] { return ConnectFailureOfConnect(code, pairedBefore); },
            expected};
}

CodeCase Socket(std::string name, int code, ConnectFailure expected)
{
    return {"Socket" + name, [=] { return ConnectFailureOfSocket(code); }, expected};
}

CodeCase Pairing(std::string name, unsigned long result, PinAsked asked, bool ownWindow,
                 ConnectFailure expected)
{
    return {"Pairing" + name, [=] { return ConnectFailureOfPairing(result, asked, ownWindow); },
            expected};
}

using F = ConnectFailure;

// Microsoft's "Bluetooth and connect" table, row by row, and the codes of socket and of
// BluetoothAuthenticateDeviceEx.
INSTANTIATE_TEST_SUITE_P(
    Codes, WindowsFailureTest,
    testing::Values(
        Connect("PageTimeOut", WSAETIMEDOUT, F::NotAnswering),
        Connect("AuthenticationFailedWhenNotPairedBefore", WSAEACCES, F::PairingRefused),
        Connect("AuthenticationFailedWithAnOldPairing", WSAEACCES, F::PairingLost, true),
        Connect("RfcommAnsweredDm", WSAEHOSTDOWN, F::NoSerialPort),
        Connect("ChannelInUse", WSAEADDRINUSE, F::ProfileHeld),
        Connect("ErrorBelowRfcomm", WSAENETUNREACH, F::Unknown),
        Connect("ChannelDroppedByTheMeter", WSAEDISCON, F::Unknown),
        Connect("SessionDroppedByTheMeter", WSAECONNRESET, F::Unknown),
        Connect("L2capDroppedByTheMeter", WSAESHUTDOWN, F::Unknown),
        Connect("ShutDownByTheProgram", WSAECONNABORTED, F::Unknown),
        Connect("OutOfMemory", WSAENOBUFS, F::Unknown),
        Connect("DriverEvent", WSAEINVAL, F::Unknown),
        Connect("AlreadyConnected", WSAEISCONN, F::Unknown),
        Socket("NoBluetoothFamily", WSAEAFNOSUPPORT, F::BluetoothMissing),
        Socket("NoRfcomm", WSAEPROTONOSUPPORT, F::BluetoothMissing),
        Socket("NoStreamSockets", WSAESOCKTNOSUPPORT, F::BluetoothMissing),
        Socket("NoSocketsLeft", WSAEMFILE, F::Unknown),
        Pairing("Done", ERROR_SUCCESS, PinAsked::Answered, false, F::None),
        Pairing("AlreadyAuthenticated", ERROR_NO_MORE_ITEMS, PinAsked::No, false, F::None),
        Pairing("AsHresult", 0x800704C7UL /* HRESULT_FROM_WIN32(ERROR_CANCELLED) */,
                PinAsked::Cancelled, false, F::PinCancelled),
        Pairing("Cancelled", ERROR_CANCELLED, PinAsked::Cancelled, false, F::PinCancelled),
        Pairing("NobodyToAsk", ERROR_CANCELLED, PinAsked::NobodyToAsk, false, F::PinRequired),
        Pairing("PinRefused", ERROR_NOT_AUTHENTICATED, PinAsked::Answered, false,
                F::PairingRefused),
        Pairing("PinRefusedWithAnyCode", ERROR_GEN_FAILURE, PinAsked::Answered, false,
                F::PairingRefused),
        Pairing("MeterGoneAfterThePin", ERROR_TIMEOUT, PinAsked::Answered, false,
                F::PairingInterrupted),
        Pairing("ComparisonDeclined", ERROR_CANCELLED, PinAsked::Declined, false,
                F::PairingRefused),
        Pairing("WindowsWindowClosed", ERROR_CANCELLED, PinAsked::No, true, F::PinRequired),
        Pairing("MeterDoesNotAnswer", ERROR_TIMEOUT, PinAsked::No, false, F::NotAnswering),
        Pairing("MeterNotConnected", ERROR_DEVICE_NOT_CONNECTED, PinAsked::No, false,
                F::NotAnswering),
        Pairing("SomethingElse", ERROR_GEN_FAILURE, PinAsked::No, false, F::Unknown)),
    RowName());

// ---- Pairing on the fake PC ------------------------------------------------------------------

struct PairingCase
{
    std::string name;
    std::function<void(FakeWindows&)> arrange;
    std::optional<std::string> answer; // what the operator types; nothing: cancels
    bool nobody;                       // nobody to ask: dlmx without --pin
    ConnectFailure expected;
    std::vector<std::string> answers; // what went to the meter
    std::size_t questions;            // how often the operator was asked
    bool registered;                  // this program answered the meter's questions
    bool ownWindow;                   // Windows asked in its own pairing window
};

class WindowsPairingTest : protected LoopbackMeter, public testing::TestWithParam<PairingCase>
{
protected:
    WindowsPairingTest()
    {
        m_pc.radios = {FakeRadio{{{L"Velmor-DLMX20k", kMeter}}}};
        m_pc.meterPaired = false;
        m_pc.meterPin = "1234";
    }
    bool Called(const std::string& call) const
    {
        const Calls calls = m_pc.calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

TEST_P(WindowsPairingTest, PairsBeforeConnectingAndSaysWhyNot)
{
    GetParam().arrange(m_pc);
    AnsweredPin operatorAnswer(GetParam().answer, GetParam().nobody);
    m_stack.SetPinQuestion(&operatorAnswer);
    m_stack.BindBluetoothFunctions();
    const std::unique_ptr<LinkStream> stream = m_stack.OpenStream(BluetoothAddress(kMeter));

    EXPECT_EQ(m_stack.LastOpenFailure(), GetParam().expected)
        << ConnectFailureName(m_stack.LastOpenFailure());
    EXPECT_EQ(stream != nullptr, GetParam().expected == ConnectFailure::None);
    EXPECT_EQ(m_pc.pairingAnswers(), GetParam().answers);
    const auto asked = operatorAnswer.asked();
    ASSERT_EQ(asked.size(), GetParam().questions);
    for (const AnsweredPin::Asked& question : asked) {
        EXPECT_EQ(question.name, "Velmor-DLMX20k");
        EXPECT_EQ(question.address, BluetoothAddress(kMeter));
        EXPECT_NE(question.thread, std::this_thread::get_id()) << "asked on Windows' thread";
        EXPECT_EQ(question.shown, m_pc.meterCompares ? "482915" : "");
    }
    EXPECT_EQ(Called("Windows' pairing window"), GetParam().ownWindow);
    EXPECT_EQ(Called("BluetoothRegisterForAuthenticationEx 00:1A:7D:DA:71:13"),
              GetParam().registered);
    EXPECT_EQ(Called("BluetoothUnregisterAuthentication"), GetParam().registered);
    EXPECT_EQ(m_pc.openHandles(), 0);
    if (stream != nullptr) {
        // Paired: the link is an authenticated one to the meter.
        const std::uint8_t ping = CmdPing;
        ASSERT_TRUE(stream->Send(&ping, 1));
        ASSERT_EQ(stream->WaitReadable(5s), LinkStream::Wait::Readable);
        std::uint8_t reply = 0;
        EXPECT_EQ(stream->Receive(&reply, 1), 1);
        EXPECT_EQ(reply, CmdPing);
    } else {
        EXPECT_EQ(m_pc.wsaStarts(), m_pc.wsaCleanups());
    }
}

const auto kAsIs = [](FakeWindows&) {};

INSTANTIATE_TEST_SUITE_P(
    Pairing, WindowsPairingTest,
    testing::Values(
        PairingCase{"RightPin", kAsIs, "1234", false, F::None, {"1234"}, 1, true, false},
        PairingCase{"WrongPin", kAsIs, "0000", false, F::PairingRefused, {"0000"}, 1, true, false},
        PairingCase{
            "Cancelled", kAsIs, std::nullopt, false, F::PinCancelled, {"declined"}, 1, true, false},
        PairingCase{"PinLongerThanSixteenBytes",
                    kAsIs,
                    std::string(17, '1'),
                    false,
                    F::PairingRefused,
                    {"declined"},
                    1,
                    true,
                    false},
        PairingCase{"JustWorks",
                    [](FakeWindows& pc) { pc.meterPin.clear(); },
                    "unused",
                    false,
                    F::None,
                    {"confirmed"},
                    0,
                    true,
                    false},
        PairingCase{"NumberComparedAndConfirmed",
                    [](FakeWindows& pc) {
                        pc.meterPin.clear();
                        pc.meterCompares = true;
                    },
                    "yes",
                    false,
                    F::None,
                    {"confirmed"},
                    1,
                    true,
                    false},
        PairingCase{"NumberComparedAndRefused",
                    [](FakeWindows& pc) {
                        pc.meterPin.clear();
                        pc.meterCompares = true;
                    },
                    std::nullopt,
                    false,
                    F::PinCancelled,
                    {"declined"},
                    1,
                    true,
                    false},
        PairingCase{"NobodyToAskAndWindowsWindowClosed",
                    kAsIs,
                    std::nullopt,
                    true,
                    F::PinRequired,
                    {},
                    0,
                    false,
                    true},
        PairingCase{"NobodyToAskAndThePinTypedInWindowsWindow",
                    [](FakeWindows& pc) { pc.pairingWindowPin = "1234"; },
                    std::nullopt,
                    true,
                    F::None,
                    {},
                    0,
                    false,
                    true},
        PairingCase{"PairedBefore",
                    [](FakeWindows& pc) { pc.meterPaired = true; },
                    "1234",
                    false,
                    F::None,
                    {},
                    0,
                    false,
                    false},
        PairingCase{"PairingTheMeterLost",
                    [](FakeWindows& pc) {
                        pc.meterPaired = true;
                        pc.meterLostPairing = true;
                    },
                    "1234",
                    false,
                    F::PairingLost,
                    {},
                    0,
                    false,
                    false},
        PairingCase{"MeterSwitchedOff",
                    [](FakeWindows& pc) { pc.meterPort = 0; },
                    "1234",
                    false,
                    F::NotAnswering,
                    {},
                    0,
                    true,
                    false},
        PairingCase{"WithoutThePairingFunctions",
                    [](FakeWindows& pc) { pc.pairingExported = false; },
                    "1234",
                    false,
                    F::PairingRefused,
                    {},
                    0,
                    false,
                    false}),
    RowName());

// The socket's and the connect's codes as the stack meets them.
class WindowsOpenReasonTest : protected LoopbackMeter, public testing::Test
{
};

TEST_F(WindowsOpenReasonTest, EachFailedOpenLeavesItsReason)
{
    m_pc.socketFails = true; // WSAEPROTONOSUPPORT
    EXPECT_EQ(m_stack.OpenStream(BluetoothAddress(kMeter)), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::BluetoothMissing);
    m_pc.socketFails = false;
    for (const auto& [code, reason] : {std::pair{WSAEHOSTDOWN, ConnectFailure::NoSerialPort},
                                       std::pair{WSAEADDRINUSE, ConnectFailure::ProfileHeld},
                                       std::pair{WSAETIMEDOUT, ConnectFailure::NotAnswering}}) {
        m_pc.connectFailures = 1;
        m_pc.connectError = code;
        EXPECT_EQ(m_stack.OpenStream(BluetoothAddress(kMeter)), nullptr);
        EXPECT_EQ(m_stack.LastOpenFailure(), reason) << code;
    }
    EXPECT_NE(m_stack.OpenStream(BluetoothAddress(kMeter)), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::None);
}

// ---- The worker ------------------------------------------------------------------------------

class WindowsPairingBTTest : protected LoopbackMeter, public WorkerTest
{
protected:
    WindowsPairingBTTest() : WorkerTest(m_stack)
    {
        m_pc.radios = {FakeRadio{{{L"Velmor-DLMX20k", kMeter}}}};
        m_pc.meterPaired = false;
        m_pc.meterPin = "1234";
    }
    ~WindowsPairingBTTest() override { m_bt.reset(); }
    std::size_t Pairings() const
    {
        const Calls calls = m_pc.calls();
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](auto& call) {
            return call.starts_with("BluetoothAuthenticateDeviceEx");
        }));
    }
};

// A second try at once would send the same PIN again behind the operator's back.
TEST_F(WindowsPairingBTTest, RefusedPinIsReportedAndNotSentAgain)
{
    AnsweredPin operatorAnswer("0000");
    m_stack.SetPinQuestion(&operatorAnswer);
    Start(Fast());
    ASSERT_NO_FATAL_FAILURE(OpenFailureIsReported(ConnectFailure::PairingRefused));
    EXPECT_EQ(m_pc.pairingAnswers(), std::vector<std::string>{"0000"});
    EXPECT_EQ(Pairings(), 1u);
}

TEST_F(WindowsPairingBTTest, PairedWithThePinAndConnected)
{
    AnsweredPin operatorAnswer("1234");
    m_stack.SetPinQuestion(&operatorAnswer);
    Start(Fast());
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    EXPECT_EQ(Pairings(), 1u);
    EXPECT_TRUE(m_pc.meterPaired);
}

} // namespace
} // namespace mmp::test
