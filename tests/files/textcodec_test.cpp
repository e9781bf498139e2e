#include "files/textcodec.h"
#include "stream/linklog.h"
#include "tests/support/testnames.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace mmp {
namespace {

struct DecodeCase
{
    const char* name;
    std::string bytes;
    TextEncoding fallback;
    std::string utf8;
};

class DecodeTextTest : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(DecodeTextTest, GivesUtf8WithoutTheMark)
{
    EXPECT_EQ(DecodeText(GetParam().bytes, GetParam().fallback), GetParam().utf8);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeTextTest,
    testing::Values(
        DecodeCase{"Utf8MarkOverridesAnsi", "\xEF\xBB\xBF\xC3\xA4x", TextEncoding::Ansi,
                   "\xC3\xA4x"},
        DecodeCase{"Utf16LEMark", "\xFF\xFE\xE4\x00:\x00"s, TextEncoding::Utf8, "\xC3\xA4:"},
        DecodeCase{"Utf16BEMark", "\xFE\xFF\x20\xAC"s, TextEncoding::Ansi, "\xE2\x82\xAC"},
        DecodeCase{"Utf16Surrogates", "\xFF\xFE\x3D\xD8\x00\xDE"s, TextEncoding::Ansi,
                   "\xF0\x9F\x98\x80"},
        DecodeCase{"AnsiWithoutMark", "\xE4\x80", TextEncoding::Ansi, "\xC3\xA4\xE2\x82\xAC"},
        DecodeCase{"AnsiUndefinedByteKept", "\x81", TextEncoding::Ansi, "\xC2\x81"},
        DecodeCase{"Utf8WithoutMark", "\xC3\xA4", TextEncoding::Utf8, "\xC3\xA4"},
        DecodeCase{"InvalidUtf8Replaced",
                   "a\xFF"
                   "b",
                   TextEncoding::Utf8,
                   "a\xEF\xBF\xBD"
                   "b"},
        DecodeCase{"Utf16OddLastByte",
                   "\xFF\xFE"
                   "a\x00"
                   "b"s,
                   TextEncoding::Ansi, "a\xEF\xBF\xBD"},
        DecodeCase{"Utf16LoneSurrogate",
                   "\xFF\xFE\x00\xDC"
                   "a\x00"s,
                   TextEncoding::Ansi,
                   "\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf8CutOffBeforeAscii",
                   "\xE4\xB8"
                   "a",
                   TextEncoding::Utf8,
                   "\xEF\xBF\xBD\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf8CutOffByTheEnd", "x\xE4\xB8", TextEncoding::Utf8, "x\xEF\xBF\xBD"},
        DecodeCase{"Utf8LeadBeforeAsciiAtTheEnd",
                   "x\xE4"
                   "a",
                   TextEncoding::Utf8,
                   "x\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf8Overlong",
                   "\xC0\xAF"
                   "a",
                   TextEncoding::Utf8,
                   "\xEF\xBF\xBD\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf8EncodedSurrogate",
                   "\xED\xA0\x80"
                   "a",
                   TextEncoding::Utf8,
                   "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf8LoneContinuationByte",
                   "\x80"
                   "a",
                   TextEncoding::Utf8,
                   "\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf16HighSurrogateBeforeALetter",
                   "\xFF\xFE\x00\xD8"
                   "a\x00"s,
                   TextEncoding::Ansi,
                   "\xEF\xBF\xBD"
                   "a"},
        DecodeCase{"Utf16HighSurrogateAtTheEnd",
                   "\xFF\xFE"
                   "a\x00\x00\xD8"s,
                   TextEncoding::Ansi, "a\xEF\xBF\xBD"},
        DecodeCase{"Utf16HighSurrogateThenOddByte",
                   "\xFF\xFE"
                   "a\x00\x00\xD8"
                   "b"s,
                   TextEncoding::Ansi, "a\xEF\xBF\xBD"},
        DecodeCase{"Utf16TwoHighSurrogatesThenALow", "\xFF\xFE\x00\xD8\x3D\xD8\x00\xDE"s,
                   TextEncoding::Ansi, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16BENulKept",
                   "\xFE\xFF\x00\x00\x00"
                   "a"s,
                   TextEncoding::Ansi,
                   "\x00"
                   "a"s},
        DecodeCase{"AnsiEveryUndefinedByteKept", "\x81\x8D\x8F\x90\x9D\x9F", TextEncoding::Ansi,
                   "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8"},
        DecodeCase{"OnlyTheMark", "\xFF\xFE", TextEncoding::Ansi, ""},
        DecodeCase{"Empty", "", TextEncoding::Utf8, ""}),
    test::RowName());

TEST(AnsiTest, UnrepresentableCharactersBecomeQuestionMarks)
{
    EXPECT_EQ(Utf8ToAnsi("Gr\xC3\xBC\xC3\x9F"
                         "e \xE2\x82\xAC"),
              "Gr\xFC\xDF"
              "e \x80");
    EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"
                         "a\xF0\x9F\x98\x80"),
              "?a?");
    EXPECT_EQ(Utf8ToAnsi("bad\xFF"), "bad?");
    EXPECT_EQ(Utf8ToAnsi("\xC2\x81"), "\x81");
    EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi("Sch\xC3\xB6n")), "Sch\xC3\xB6n");
}

struct EncodeCase
{
    const char* name;
    std::string utf8;
    std::string ansi;
};

class Utf8ToAnsiTest : public testing::TestWithParam<EncodeCase>
{
};

TEST_P(Utf8ToAnsiTest, GivesWindows1252)
{
    EXPECT_EQ(Utf8ToAnsi(GetParam().utf8), GetParam().ansi);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8ToAnsiTest,
    testing::Values(EncodeCase{"EveryUndefinedByteFromItsC1Control",
                               "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "\x81\x8D\x8F\x90\x9D"},
                    EncodeCase{"OtherC1ControlsAreNotHeld", "\xC2\x80\xC2\x9F", "??"},
                    EncodeCase{"NoLookAlikeForALetterNotHeld", "\xC4\x81\xE2\x80\x9C", "?\x93"},
                    EncodeCase{"ReplacementCharacter", "\xEF\xBF\xBD", "?"},
                    EncodeCase{"OverlongAndEncodedSurrogate",
                               "\xC0\xAF"
                               "a\xED\xA0\x80"
                               "b",
                               "?a?b"},
                    EncodeCase{"CutOffByTheEnd", "b\xE4\xB8", "b?"},
                    EncodeCase{"NulKept", "a\x00\xC3\xA4"s, "a\x00\xE4"s}),
    test::RowName());

TEST(AnsiTest, EveryByteRoundTrips)
{
    std::string every;
    for (int byte = 1; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(every)), every);
}

// The code pages of PCs the meters are written from: the same bytes are other letters in each,
// and a letter one of them lacks is a '?' there.
struct CodePageCase
{
    const char* name;
    unsigned codePage;
    std::string ansi;
    std::string utf8;
    friend void PrintTo(const CodePageCase& row, std::ostream* out) { *out << row.name; }
};

class CodePageTest : public testing::TestWithParam<CodePageCase>
{
};

TEST_P(CodePageTest, ReadsAndWritesTheTextInThatCodePage)
{
    EXPECT_EQ(AnsiToUtf8(GetParam().ansi, GetParam().codePage), GetParam().utf8);
    EXPECT_EQ(Utf8ToAnsi(GetParam().utf8, GetParam().codePage), GetParam().ansi);
}

INSTANTIATE_TEST_SUITE_P(Texts, CodePageTest,
                         testing::Values(
                             // "Lodz, Zlutoucky kun" with their Polish and Czech letters
                             CodePageCase{"CentralEuropean1250", 1250,
                                          "\xA3\xF3"
                                          "d\x9F, \x8El\x9Do\xFA\xE8k\xFD k\xF9\xF2",
                                          "\xC5\x81\xC3\xB3"
                                          "d\xC5\xBA, \xC5\xBD"
                                          "l\xC5\xA5o\xC3\xBA\xC4\x8D"
                                          "k\xC3\xBD"
                                          " k\xC5\xAF\xC5\x88"},
                             CodePageCase{
                                 "Cyrillic1251", 1251,
                                 "\xCF\xF0\xE8\xE1\xEE\xF0 \xB9"
                                 "5 \xA8\xB8",
                                 "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB1\xD0\xBE\xD1\x80 \xE2\x84\x96"
                                 "5 \xD0\x81\xD1\x91"},
                             CodePageCase{"WesternEuropean1252", 1252,
                                          "Gr\xFC\xDF"
                                          "e \x80",
                                          "Gr\xC3\xBC\xC3\x9F"
                                          "e \xE2\x82\xAC"},
                             CodePageCase{"EuroIn1250", 1250, "\x80", "\xE2\x82\xAC"},
                             CodePageCase{"EuroIn1251", 1251, "\x88", "\xE2\x82\xAC"},
                             CodePageCase{"UndefinedBytesOf1250", 1250, "\x81\x83\x88\x90\x98",
                                          "\xC2\x81\xC2\x83\xC2\x88\xC2\x90\xC2\x98"},
                             CodePageCase{"UndefinedByteOf1251", 1251, "\x98", "\xC2\x98"}),
                         test::RowName());

struct NotHeldCase
{
    const char* name;
    unsigned codePage;
    std::string utf8;
    std::string ansi;
    friend void PrintTo(const NotHeldCase& row, std::ostream* out) { *out << row.name; }
};

class CodePageNotHeldTest : public testing::TestWithParam<NotHeldCase>
{
};

TEST_P(CodePageNotHeldTest, LetterTheCodePageLacksIsAQuestionMark)
{
    EXPECT_EQ(Utf8ToAnsi(GetParam().utf8, GetParam().codePage), GetParam().ansi);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CodePageNotHeldTest,
    testing::Values(NotHeldCase{"CyrillicIn1250", 1250, "\xD0\x96\xC5\x81", "?\xA3"},
                    NotHeldCase{"PolishIn1251", 1251, "\xC5\x81\xD0\x96", "?\xC6"},
                    NotHeldCase{"PolishIn1252", 1252, "\xC5\x81\xC3\xB3", "?\xF3"},
                    NotHeldCase{"C1ControlDefinedIn1251", 1251, "\xC2\x81", "?"},
                    NotHeldCase{"NoLookAlikeIn1250", 1250, "\xC3\xA5", "?"}),
    test::RowName());

TEST(CodePageTest, EveryByteRoundTripsInEachCodePage)
{
    std::string every;
    for (int byte = 1; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    for (const unsigned codePage : {1250u, 1251u, 1252u}) {
        EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(every, codePage), codePage), every) << codePage;
    }
}

TEST(CodePageTest, ChosenCodePageIsTheOneTheTextsFollow)
{
    const unsigned before = AnsiCodePage();
    ASSERT_TRUE(SetAnsiCodePage(1251));
    EXPECT_EQ(AnsiCodePage(), 1251u);
    EXPECT_EQ(AnsiToUtf8("\xCF"), "\xD0\x9F");
    EXPECT_EQ(Utf8ToAnsi("\xD0\x9F"), "\xCF");
    EXPECT_EQ(DecodeText("\xCF", TextEncoding::Ansi), "\xD0\x9F") << "the data file's text too";
    EXPECT_FALSE(SetAnsiCodePage(0));
    EXPECT_FALSE(SetAnsiCodePage(123456));
    EXPECT_EQ(AnsiCodePage(), 1251u) << "a code page that cannot be converted changes nothing";
    ASSERT_TRUE(SetAnsiCodePage(before));
}

struct ParseCase
{
    const char* name;
    const char* text;
    std::optional<unsigned> codePage;
    friend void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }
};

class ParseCodePageTest : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseCodePageTest, NamesOnlyACodePageThatCanBeConverted)
{
    EXPECT_EQ(ParseCodePage(GetParam().text), GetParam().codePage);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseCodePageTest,
                         testing::Values(ParseCase{"CentralEuropean", "1250", 1250u},
                                         ParseCase{"Cyrillic", "1251", 1251u},
                                         ParseCase{"Empty", "", std::nullopt},
                                         ParseCase{"Blank", " 1251", std::nullopt},
                                         ParseCase{"Name", "cp1251", std::nullopt},
                                         ParseCase{"Unknown", "123456", std::nullopt},
                                         ParseCase{"Negative", "-1251", std::nullopt}),
                         test::RowName());

// "": unset.
void SetCodePageVariable(const char* value)
{
#ifdef _WIN32
    _putenv_s(kCodePageVariable, value);
#else
    if (*value == '\0') {
        unsetenv(kCodePageVariable);
    } else {
        setenv(kCodePageVariable, value, 1);
    }
#endif
}

// The environment's choice; without one, the system's code page: Windows' GetACP (Windows-1252
// in place of one with longer characters), Windows-1252 elsewhere.
TEST(CodePageTest, DefaultIsTheEnvironmentsChoiceOrTheSystems)
{
#ifdef _WIN32
    CPINFO info;
    const unsigned system =
        GetCPInfo(GetACP(), &info) != 0 && info.MaxCharSize == 1 ? GetACP() : 1252;
#else
    const unsigned system = 1252;
#endif
    const auto set = SetCodePageVariable;
    set("1250");
    EXPECT_EQ(DefaultAnsiCodePage(), 1250u);
    set("1251");
    EXPECT_EQ(DefaultAnsiCodePage(), 1251u);
    set("not a code page");
    EXPECT_EQ(DefaultAnsiCodePage(), system);
    set("");
    EXPECT_EQ(DefaultAnsiCodePage(), system);
}

// A PC whose ANSI code page is the row's, as the system answers for it; the code page functions
// behind it are the real ones (GetCPInfo on Windows).
struct SystemCase
{
    const char* name;
    unsigned system;
    const char* environment; // MMP_CODE_PAGE; "": unset
    unsigned option;         // dlmx --code-page; 0: not given
    unsigned inUse;
    CodePageSource source;
    std::string readAs; // the byte C4 of the meter's text
    friend void PrintTo(const SystemCase& row, std::ostream* out) { *out << row.name; }
};

unsigned g_system = 0;
std::vector<std::string> g_logLines;

class SystemCodePageTest : public testing::TestWithParam<SystemCase>
{
protected:
    void SetUp() override
    {
        g_logLines.clear();
        SetLinkLogSink(
            {[] { return true; }, [](std::string_view line) { g_logLines.emplace_back(line); }});
        SetCodePageVariable(GetParam().environment);
        g_system = GetParam().system;
        SetSystemCodePageQuery([] { return g_system; });
    }

    void TearDown() override
    {
        SetSystemCodePageQuery(nullptr);
        SetCodePageVariable("");
        SetLinkLogSink({});
    }
};

// The meter's Info text and display hold one byte for each character: a system code page of
// longer ones gives way to Windows-1252, said once in the link's log; the environment and the
// option choose over the system.
TEST_P(SystemCodePageTest, MeterTextIsInASingleByteCodePage)
{
    const SystemCase& row = GetParam();
    if (row.option != 0) {
        ASSERT_TRUE(SetAnsiCodePage(row.option));
    }
    EXPECT_EQ(AnsiCodePage(), row.inUse);
    EXPECT_EQ(AnsiToUtf8("\xC4"), row.readAs);
    EXPECT_EQ(Utf8ToAnsi(row.readAs), "\xC4");
    EXPECT_EQ(AnsiCodePage(), row.inUse);
    const CodePageChoice choice = AnsiCodePageChoice();
    EXPECT_EQ(choice.codePage, row.inUse);
    EXPECT_EQ(choice.source, row.source);
    EXPECT_EQ(choice.system, row.system);

    const bool gaveWay = row.source == CodePageSource::MultiByteSystem;
    std::vector<std::string> said;
    for (const std::string& line : g_logLines) {
        if (line.starts_with("ANSI code page")) {
            said.push_back(line);
        }
    }
    ASSERT_EQ(said.size(), gaveWay ? 1u : 0u) << testing::PrintToString(g_logLines);
    if (gaveWay) {
        EXPECT_NE(said[0].find(CodePageName(row.system)), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("Windows-1252 in its place"), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("MMP_CODE_PAGE"), std::string::npos) << said[0];
    }
}

const std::string kWesternA = "\xC3\x84";   // Ä
const std::string kCyrillicDe = "\xD0\x94"; // Д

INSTANTIATE_TEST_SUITE_P(
    Systems, SystemCodePageTest,
    testing::Values(
        SystemCase{"Utf8SystemGivesWay", 65001, "", 0, 1252, CodePageSource::MultiByteSystem,
                   kWesternA},
        SystemCase{"JapaneseSystemGivesWay", 932, "", 0, 1252, CodePageSource::MultiByteSystem,
                   kWesternA},
        SystemCase{"SimplifiedChineseSystemGivesWay", 936, "", 0, 1252,
                   CodePageSource::MultiByteSystem, kWesternA},
        SystemCase{"KoreanSystemGivesWay", 949, "", 0, 1252, CodePageSource::MultiByteSystem,
                   kWesternA},
        SystemCase{"TraditionalChineseSystemGivesWay", 950, "", 0, 1252,
                   CodePageSource::MultiByteSystem, kWesternA},
        SystemCase{"CyrillicSystemKept", 1251, "", 0, 1251, CodePageSource::System, kCyrillicDe},
        SystemCase{"WesternSystemKept", 1252, "", 0, 1252, CodePageSource::System, kWesternA},
        SystemCase{"EnvironmentOverUtf8System", 65001, "1251", 0, 1251, CodePageSource::Environment,
                   kCyrillicDe},
        SystemCase{"EnvironmentOverCyrillicSystem", 1251, "1252", 0, 1252,
                   CodePageSource::Environment, kWesternA},
        SystemCase{"OptionOverUtf8System", 65001, "", 1251, 1251, CodePageSource::Chosen,
                   kCyrillicDe},
        SystemCase{"OptionOverEnvironment", 1252, "1252", 1251, 1251, CodePageSource::Chosen,
                   kCyrillicDe}),
    test::RowName());

struct SplitCase
{
    const char* name;
    const char* text;
    std::vector<std::string> lines;
};

class SplitLinesTest : public testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitLinesTest, Splits)
{
    EXPECT_EQ(SplitLines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitLinesTest,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"NoBreak", "a", {"a"}},
                    SplitCase{"FinalBreakAddsNothing", "a\r\n", {"a"}},
                    SplitCase{"TwoFinalBreaksAddOneEmptyLine", "a\r\n\r\n", {"a", ""}},
                    SplitCase{"OnlyABreak", "\n", {""}},
                    SplitCase{"MixedBreaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                    SplitCase{"LfThenCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}}),
    test::RowName());

} // namespace
} // namespace mmp
