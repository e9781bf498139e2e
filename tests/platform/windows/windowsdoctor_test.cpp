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
    // The code page comes last, whatever Bluetooth says (its own test is below).
    ASSERT_EQ(report.checks.size(), GetParam().checks.size() + 1);
    EXPECT_EQ(report.checks.back().what, "code page");
    for (std::size_t i = 0; i < GetParam().checks.size(); ++i) {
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
    ASSERT_EQ(report.checks.size(), 2u);
    EXPECT_EQ(report.checks[1].what, "code page");
    EXPECT_EQ(report.checks[0].what, "bthprops.cpl");
    EXPECT_FALSE(report.checks[0].ok);
    EXPECT_NE(report.checks[0].problem.find("error 126"), std::string::npos)
        << report.checks[0].problem;
    EXPECT_EQ(report.radioPresent, false);
}

struct CodePageCase
{
    std::string name;
    CodePageChoice choice;
    bool warning;
    std::vector<std::string> words; // in the detail, or in the problem and remedy

    friend void PrintTo(const CodePageCase& row, std::ostream* out) { *out << row.name; }
};

class CodePageCheckTest : public testing::TestWithParam<CodePageCase>
{
};

// What was seen and, where the meter's text is not in the system's code page or not in a
// single-byte one, what to do.
TEST_P(CodePageCheckTest, SaysWhichCodePageTheMetersTextIsIn)
{
    const DoctorCheck check = CheckCodePage(GetParam().choice);
    EXPECT_EQ(check.what, "code page");
    EXPECT_EQ(check.ok, !GetParam().warning);
    EXPECT_EQ(check.warning, GetParam().warning) << "a warning leaves the verdict as it is";
    const std::string words = check.ok ? check.detail : check.problem + " " + check.remedy;
    for (const std::string& word : GetParam().words) {
        EXPECT_NE(words.find(word), std::string::npos) << word << " in: " << words;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Doctor, CodePageCheckTest,
    testing::Values(
        CodePageCase{"SingleByteSystem",
                     {1251, CodePageSource::System, 1251},
                     false,
                     {"Windows-1251, the system's ANSI code page"}},
        CodePageCase{"Utf8SystemGaveWay",
                     {1252, CodePageSource::MultiByteSystem, 65001},
                     true,
                     {"The system's ANSI code page is code page 65001 (UTF-8)",
                      "read and written in Windows-1252", "MMP_CODE_PAGE", "dlmx --code-page"}},
        CodePageCase{"JapaneseSystemGaveWay",
                     {1252, CodePageSource::MultiByteSystem, 932},
                     true,
                     {"code page 932", "Windows-1252", "MMP_CODE_PAGE"}},
        CodePageCase{"EnvironmentOverUtf8System",
                     {1251, CodePageSource::Environment, 65001},
                     false,
                     {"Windows-1251, chosen by MMP_CODE_PAGE; the system's is code page 65001"}},
        CodePageCase{"OptionOverSystem",
                     {1250, CodePageSource::Chosen, 1252},
                     false,
                     {"Windows-1250, chosen by --code-page; the system's is Windows-1252"}},
        CodePageCase{"EnvironmentChoosesUtf8",
                     {65001, CodePageSource::Environment, 1252},
                     true,
                     {"MMP_CODE_PAGE chooses code page 65001 (UTF-8)", "single-byte"}},
        CodePageCase{"OptionChoosesJapanese",
                     {932, CodePageSource::Chosen, 1252},
                     true,
                     {"--code-page chooses code page 932", "single-byte"}}),
    RowName());

unsigned Utf8System()
{
    return 65001;
}

// The doctor asks the code page in use: on a PC whose ANSI code page is UTF-8, Windows-1252
// stands in for it, with the warning.
TEST(WindowsDoctorTest, OnAUtf8PcWarnsOfTheCodePage)
{
    _putenv_s(kCodePageVariable, "");
    SetSystemCodePageQuery(&Utf8System);
    FakeWindows pc;
    const DoctorReport report = CheckWindowsBluetooth(pc.Functions());
    SetSystemCodePageQuery(nullptr);
    ASSERT_FALSE(report.checks.empty());
    const DoctorCheck& check = report.checks.back();
    EXPECT_EQ(check.what, "code page");
    EXPECT_TRUE(check.warning);
    EXPECT_NE(check.problem.find("code page 65001"), std::string::npos) << check.problem;
}

} // namespace
} // namespace mmp::test
