#include "files/textcodec.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>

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
