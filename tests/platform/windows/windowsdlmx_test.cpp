// dlmx's commands over the Windows stack on a fake PC with two radios, each seeing a meter:
// scan lists both with their radios, and an address reaches the meter of the second radio.

#include "cli/commands.h"
#include "cli/exitcode.h"
#include "tests/platform/windows/loopbackmeter.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kFirstMeter = 0x001A7DDA7120; // seen by the first radio only

class WindowsDlmxTest : protected LoopbackMeter, public testing::Test
{
protected:
    WindowsDlmxTest()
    {
        m_pc.radios = {FakeRadio{{{L"Phone", 2}, {L"Velmor-DLMX20k", kFirstMeter}}, 0x000272ABCD01},
                       FakeRadio{{{L"Velmor-DLMX20k", kMeter}}, 0x000272ABCD02}};
    }

    StackFactory Factory()
    {
        return [this] { return std::make_unique<WindowsStack>(m_pc.Functions()); };
    }
};

TEST_F(WindowsDlmxTest, ScanListsTheMetersOfBothRadios)
{
    testing::internal::CaptureStdout();
    const int exitCode = RunScan(*Factory()());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00:1A:7D:DA:71:20\t00:02:72:AB:CD:01\tVelmor-DLMX20k\n"
              "00:1A:7D:DA:71:13\t00:02:72:AB:CD:02\tVelmor-DLMX20k\n");
    EXPECT_EQ(exitCode, kExitDone);
    EXPECT_EQ(m_pc.openHandles(), 0);
}

TEST_F(WindowsDlmxTest, ReadWithAnAddressReachesTheMeterOfTheSecondRadio)
{
    SessionOptions options;
    options.address = BluetoothAddress(kMeter);
    options.searchTime = 5s;
    options.timings.pause = 20ms;
    options.timings.searchPause = 20ms;
    testing::internal::CaptureStdout();
    const int exitCode = RunRead(Factory(), options, RecordFormat::Hex, std::nullopt);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(exitCode, kExitDone);
    EXPECT_EQ(printed.size(), 515u) << "514 digits and the line end";
    // Only the chosen meter was connected to, not the first one found.
    EXPECT_EQ(m_pc.connectLengths().size(), 1u);
    EXPECT_EQ(m_meter.commands(), (std::vector<std::uint8_t>{CmdReadParameters, CmdDisconnect}));
}

// A meter of a PIN that this PC is not paired with: --pin pairs it; without --pin Windows asks in
// its own window, and when that is closed dlmx says what it says on Linux.
struct PinCase
{
    std::string name;
    std::optional<std::string> pin;
    int exitCode;
    std::string words; // in what dlmx writes to standard error

    friend void PrintTo(const PinCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsDlmxPinTest : public WindowsDlmxTest, public testing::WithParamInterface<PinCase>
{
};

TEST_P(WindowsDlmxPinTest, PairsWithTheGivenPinOrSaysWhatToGive)
{
    m_pc.meterPaired = false;
    m_pc.meterPin = "4711";
    SessionOptions options;
    options.address = BluetoothAddress(kMeter);
    options.searchTime = 5s;
    options.timings.pause = 20ms;
    options.timings.searchPause = 20ms;
    options.pin = GetParam().pin;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int exitCode = RunRead(Factory(), options, RecordFormat::Hex, std::nullopt);
    testing::internal::GetCapturedStdout();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitCode, GetParam().exitCode) << said;
    EXPECT_NE(said.find(GetParam().words), std::string::npos) << said;
    if (GetParam().pin) {
        EXPECT_EQ(said.find(*GetParam().pin), std::string::npos) << "the PIN is never written out";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pin, WindowsDlmxPinTest,
    testing::Values(PinCase{"Given", "4711", kExitDone, ""},
                    PinCase{"Wrong", "9876", kExitLinkLost,
                            "The meter refused to pair: the PIN was wrong"},
                    PinCase{"NotGiven", std::nullopt, kExitLinkLost,
                            "The meter asks for a PIN to pair, and none was given. Give the "
                            "meter's PIN with --pin PIN"}),
    RowName());

} // namespace
} // namespace mmp::test
