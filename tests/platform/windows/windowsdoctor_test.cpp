// dlmx doctor on Windows against a fake PC: bthprops.cpl and where it came from, its entry
// points, and the radios with their addresses.

#include "platform/windows/windowsdoctor.h"
#include "tests/platform/windows/fakewindows.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>

namespace mmp::test {
namespace {

// One check as the test expects it: what, whether OK, and words its detail or problem holds.
struct Seen
{
    std::string what;
    bool ok;
    std::string words;

    friend void PrintTo(const Seen& seen, std::ostream* out)
    {
        *out << seen.what << (seen.ok ? ": OK " : ": problem ") << seen.words;
    }
};

struct DoctorCase
{
    std::string name;
    std::function<void(FakeWindows&)> arrange;
    std::vector<Seen> checks;
    bool radioPresent;

    friend void PrintTo(const DoctorCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsDoctorTest : public testing::TestWithParam<DoctorCase>
{
};

TEST_P(WindowsDoctorTest, SaysWhatStandsBetweenThePcAndAMeter)
{
    FakeWindows pc;
    pc.radios = {FakeRadio{{}, 0x000272ABCD01}, FakeRadio{{}, 0x000272ABCD02}};
    GetParam().arrange(pc);
    const DoctorReport report = CheckWindowsBluetooth(pc.Functions());
    ASSERT_EQ(report.checks.size(), GetParam().checks.size());
    for (std::size_t i = 0; i < report.checks.size(); ++i) {
        const DoctorCheck& check = report.checks[i];
        const Seen& wanted = GetParam().checks[i];
        EXPECT_EQ(check.what, wanted.what);
        EXPECT_EQ(check.ok, wanted.ok) << check.what;
        const std::string& words = check.ok ? check.detail : check.problem;
        EXPECT_NE(words.find(wanted.words), std::string::npos) << check.what << ": " << words;
        if (!check.ok) {
            EXPECT_FALSE(check.remedy.empty()) << check.what;
        }
    }
    EXPECT_EQ(report.radioPresent, GetParam().radioPresent);
    EXPECT_EQ(pc.openHandles(), 0);
    EXPECT_EQ(pc.calls().back(), "FreeLibrary") << "the library is released again";
}

const Seen kLoaded{"bthprops.cpl", true, "loaded from C:\\windows\\system32\\bthprops.cpl"};
const Seen kAllEntryPoints{"entry points", true,
                           "all eight, BluetoothGetRadioInfo and the five of pairing"};

INSTANTIATE_TEST_SUITE_P(
    Doctor, WindowsDoctorTest,
    testing::Values(
        DoctorCase{"TwoRadiosWithTheirAddresses",
                   [](FakeWindows&) {},
                   {kLoaded,
                    kAllEntryPoints,
                    {"radio 00:02:72:AB:CD:01", true, "found"},
                    {"radio 00:02:72:AB:CD:02", true, "found"}},
                   true},
        DoctorCase{"NoRadio",
                   [](FakeWindows& pc) { pc.radios.clear(); },
                   {kLoaded, kAllEntryPoints, {"radio", false, "error 120"}},
                   false},
        DoctorCase{"RadiosWithoutGetRadioInfo",
                   [](FakeWindows& pc) { pc.missingEntryPoint = "BluetoothGetRadioInfo"; },
                   {kLoaded,
                    {"entry points", true, "without BluetoothGetRadioInfo"},
                    {"radio radio 1", true, "found"},
                    {"radio radio 2", true, "found"}},
                   true},
        DoctorCase{"WithoutThePairingFunctions",
                   [](FakeWindows& pc) { pc.pairingExported = false; },
                   {kLoaded,
                    {"entry points", true, "Windows asks for the meter's PIN in its own window"},
                    {"radio 00:02:72:AB:CD:01", true, "found"},
                    {"radio 00:02:72:AB:CD:02", true, "found"}},
                   true},
        DoctorCase{"EntryPointMissing",
                   [](FakeWindows& pc) { pc.missingEntryPoint = "BluetoothFindNextRadio"; },
                   {kLoaded, {"entry points", false, "lacks BluetoothFindNextRadio"}},
                   false},
        DoctorCase{"NotFromTheSystemFolder",
                   [](FakeWindows& pc) { pc.libraryFolder = L"C:\\Users\\tech\\Downloads"; },
                   {{"bthprops.cpl", false, "C:\\Users\\tech\\Downloads\\bthprops.cpl"},
                    kAllEntryPoints,
                    {"radio 00:02:72:AB:CD:01", true, "found"},
                    {"radio 00:02:72:AB:CD:02", true, "found"}},
                   true}),
    RowName());

TEST(WindowsDoctorTest, WithoutBthpropsCplSaysWhyItWasNotLoaded)
{
    FakeWindows pc;
    pc.libraryPresent = false;
    const DoctorReport report = CheckWindowsBluetooth(pc.Functions());
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].what, "bthprops.cpl");
    EXPECT_FALSE(report.checks[0].ok);
    EXPECT_NE(report.checks[0].problem.find("error 126"), std::string::npos)
        << report.checks[0].problem;
    EXPECT_EQ(report.radioPresent, false);
}

} // namespace
} // namespace mmp::test
