// The link's log on Windows: each Win32 or Winsock call that fails is written with the code
// Windows gave for it, so that a refused pairing, a failed service discovery and a connect
// time-out can be told apart on a PC where nothing else says which.

#include "platform/windows/windowslog.h"
#include "protocol/meterprotocol.h"
#include "stream/linklog.h"
#include "tests/platform/windows/loopbackmeter.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;

// The sink is a pair of plain functions: its state lives here.
std::atomic<bool> g_on{false};
// Held by the sink while it appends and by Lines() while it copies, so a reader never sees the
// vector half grown.
std::mutex g_mutex;
std::vector<std::string> g_lines;

// Returns a copy made under the lock, so the assertions can walk the lines without holding the
// mutex.
std::vector<std::string> Lines()
{
    const std::lock_guard lock(g_mutex);
    return g_lines;
}

// One failing call: run sets up the fake PC and drives the stack into the failure, line is what
// the log must then contain. Each row is run twice, once with the log on and once with it off.
struct FailureCase
{
    std::string name;
    std::function<void(FakeWindows&, WindowsStack&)> run;
    std::string line; // the start of the line written, the system's words may follow

    // GoogleTest finds this by argument lookup and prints the row by its name in a failure
    // message.
    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

// LoopbackMeter is a base class, so the fake PC and the stack exist before the constructor body
// installs the sink, and the sink is gone before they are destroyed.
class WindowsLogTest : protected LoopbackMeter, public testing::TestWithParam<FailureCase>
{
protected:
    WindowsLogTest()
    {
        g_lines.clear();
        // The first function answers whether the log is on, the second takes a finished line.
        // Neither lambda captures anything, which is what lets them serve as plain functions.
        SetLinkLogSink({[] { return g_on.load(); },
                        [](std::string_view line) {
                            const std::lock_guard lock(g_mutex);
                            // The view is copied into a string of its own, so the line outlives
                            // the buffer of whoever wrote it.
                            g_lines.emplace_back(line);
                        }});
    }
    ~WindowsLogTest() override { SetLinkLogSink({}); }
};

TEST_P(WindowsLogTest, FailedCallIsWrittenWithItsErrorCode)
{
    g_on = true;
    GetParam().run(m_pc, m_stack);
    const auto lines = Lines();
    // One match is enough, since a run may log other lines as well. Only the start is compared,
    // because the text after the error code is not fixed here.
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.starts_with(GetParam().line); }))
        << "no line \"" << GetParam().line << "...\" among " << testing::PrintToString(lines);
}

// The function that appends does not look at g_on itself. The list therefore stays empty only if
// the code under test asks the first function before it writes.
TEST_P(WindowsLogTest, LogSwitchedOffGetsNothing)
{
    g_on = false;
    GetParam().run(m_pc, m_stack);
    EXPECT_EQ(Lines(), std::vector<std::string>{});
}

// Binding has to come first: an unbound stack answers a search without calling Bluetooth at all,
// and the failures meant here would not occur. The result is dropped, as only the log counts.
void Search(FakeWindows&, WindowsStack& stack)
{
    stack.BindBluetoothFunctions();
    stack.FindDevice(DeviceName);
}

// Opens the link to the meter, then runs what fails on it.
std::function<void(FakeWindows&, WindowsStack&)>
OnTheLink(std::function<void(FakeWindows&, LinkStream&)> failing)
{
    // The failing step is captured by value because the returned function runs long after
    // OnTheLink has ended.
    return [failing](FakeWindows& pc, WindowsStack& stack) {
        auto stream = stack.OpenStream(BluetoothAddress(kMeter));
        // ASSERT leaves only this lambda. The test body goes on and then also reports the line it
        // misses.
        ASSERT_NE(stream, nullptr);
        failing(pc, *stream);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WindowsLogTest,
    testing::Values(
        FailureCase{"NoBthpropsCpl",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.libraryPresent = false;
                        stack.BindBluetoothFunctions();
                    },
                    "LoadLibraryExW bthprops.cpl from the system folder failed: error 126"},
        FailureCase{"EntryPointMissing",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.missingEntryPoint = "BluetoothFindNextRadio";
                        stack.BindBluetoothFunctions();
                    },
                    "GetProcAddress BluetoothFindNextRadio failed: error 127"},
        FailureCase{"NoRadio",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.radios.clear();
                        Search(pc, stack);
                    },
                    "BluetoothFindFirstRadio (no radio) failed: error 120"},
        FailureCase{"DiscoveryNotSwitchedOn",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        // Switching discovery on is tried only with a radio present and a PC that
                        // is not yet discoverable, so this case needs all three settings to reach
                        // the failing call.
                        pc.radios = {FakeRadio{{{L"Velmor-DLMX20k", kMeter}}}};
                        pc.discoverable = false;
                        pc.enableDiscoveryFails = true;
                        Search(pc, stack);
                    },
                    "BluetoothEnableDiscovery failed: error 21"},
        FailureCase{"RadioSeesNoDevice",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.radios = {FakeRadio{}};
                        Search(pc, stack);
                    },
                    "radio 1: BluetoothFindFirstDevice: no device, error 259"},
        FailureCase{"WindowsSocketsDoesNotStart",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.wsaStartupError = WSASYSNOTREADY;
                        stack.OpenStream(BluetoothAddress(kMeter));
                    },
                    "WSAStartup 2.2 failed: error 10091"},
        FailureCase{"NoRfcommSocket",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.socketFails = true;
                        stack.OpenStream(BluetoothAddress(kMeter));
                    },
                    "socket AF_BTH RFCOMM failed: error 10043"},
        FailureCase{"ConnectTimesOut",
                    [](FakeWindows& pc, WindowsStack& stack) {
                        pc.connectFailures = 1;
                        stack.OpenStream(BluetoothAddress(kMeter));
                    },
                    "connect to 00:1A:7D:DA:71:13, Serial Port service failed: error 10060"},
        FailureCase{"SendFails", OnTheLink([](FakeWindows& pc, LinkStream& stream) {
                        // Set once the link is open, and counted from 1: the very first send
                        // fails.
                        pc.sendFailsAt = 1;
                        const std::uint8_t ping = CmdPing;
                        stream.Send(&ping, 1);
                    }),
                    "send: SOCKET_ERROR, WSAGetLastError 10054"},
        FailureCase{"WaitFails", OnTheLink([](FakeWindows& pc, LinkStream& stream) {
                        pc.selectFails = true;
                        stream.WaitReadable(1s);
                    }),
                    "select: SOCKET_ERROR, WSAGetLastError 10038"}),
    RowName());

// The window's switch, read as Qt reads QT_LOGGING_RULES: the last rule that names the
// category's debug lines decides.
struct RuleCase
{
    std::string name;
    std::string rules;
    bool on;
};

class LogRuleTest : public testing::TestWithParam<RuleCase>
{
};

TEST_P(LogRuleTest, RulesSwitchTheBluetoothLogAsQtReadsThem)
{
    EXPECT_EQ(BluetoothLogRuleOn(GetParam().rules), GetParam().on);
}

// Rules are split at semicolons and blanks around name and value are ignored. In LastRuleWins the
// first rule turns the debug lines on and the second turns them off again, so the answer is false;
// LaterRuleOn runs the other way. A name without a type covers debug too, a rule for warnings
// leaves it alone, and a value of 1 does not count as true. With no rule at all the log is off.
INSTANTIATE_TEST_SUITE_P(
    Rules, LogRuleTest,
    testing::Values(RuleCase{"DebugOn", "mmp.bluetooth.debug=true", true},
                    RuleCase{"DebugOff", "mmp.bluetooth.debug=false", false},
                    RuleCase{"EveryType", "mmp.bluetooth=true", true},
                    RuleCase{"TrailingStar", "mmp.*=true", true},
                    RuleCase{"LeadingStar", "*.bluetooth.debug=true", true},
                    RuleCase{"Everything", "*=true", true},
                    RuleCase{"EveryDebugLine", "*.debug=true", true},
                    RuleCase{"WarningsOnly", "mmp.bluetooth.warning=true", false},
                    RuleCase{"AnotherCategory", "qt.qpa.*=true", false},
                    RuleCase{"LastRuleWins", "*.debug=true;mmp.bluetooth.debug=false", false},
                    RuleCase{"LaterRuleOn", "*=false; mmp.bluetooth.debug = true", true},
                    RuleCase{"NotABoolean", "mmp.bluetooth.debug=1", false},
                    RuleCase{"Empty", "", false}),
    RowName());

} // namespace
} // namespace mmp::test
