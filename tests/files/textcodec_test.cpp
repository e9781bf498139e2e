#include "files/textcodec.h"

#include "tests/testnames.h"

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
        DecodeCase{"Utf8MarkOverridesAnsi", "\xEF\xBB\xBF\xC3\xA4x", TextEncoding::Ansi, "\xC3\xA4x"},
        DecodeCase{"Utf16LEMark", "\xFF\xFE\xE4\x00:\x00"s, TextEncoding::Utf8, "\xC3\xA4:"},
        DecodeCase{"Utf16BEMark", "\xFE\xFF\x20\xAC"s, TextEncoding::Ansi, "\xE2\x82\xAC"},
        DecodeCase{"Utf16Surrogates", "\xFF\xFE\x3D\xD8\x00\xDE"s, TextEncoding::Ansi,
                   "\xF0\x9F\x98\x80"},
        DecodeCase{"AnsiWithoutMark", "\xE4\x80", TextEncoding::Ansi, "\xC3\xA4\xE2\x82\xAC"},
        DecodeCase{"AnsiUndefinedByteKept", "\x81", TextEncoding::Ansi, "\xC2\x81"},
        DecodeCase{"Utf8WithoutMark", "\xC3\xA4", TextEncoding::Utf8, "\xC3\xA4"},
        DecodeCase{"InvalidUtf8Replaced", "a\xFF" "b", TextEncoding::Utf8, "a\xEF\xBF\xBD" "b"},
        DecodeCase{"Utf16OddLastByte", "\xFF\xFE" "a\x00" "b"s, TextEncoding::Ansi,
                   "a\xEF\xBF\xBD"},
        DecodeCase{"Utf16LoneSurrogate", "\xFF\xFE\x00\xDC" "a\x00"s, TextEncoding::Ansi,
                   "\xEF\xBF\xBD" "a"},
        DecodeCase{"OnlyTheMark", "\xFF\xFE", TextEncoding::Ansi, ""},
        DecodeCase{"Empty", "", TextEncoding::Utf8, ""}),
    test::RowName());

TEST(AnsiTest, UnrepresentableCharactersBecomeQuestionMarks)
{
    EXPECT_EQ(Utf8ToAnsi("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), "Gr\xFC\xDF" "e \x80");
    EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD" "a\xF0\x9F\x98\x80"), "?a?");
    EXPECT_EQ(Utf8ToAnsi("bad\xFF"), "bad?");
    EXPECT_EQ(Utf8ToAnsi("\xC2\x81"), "\x81");
    EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi("Sch\xC3\xB6n")), "Sch\xC3\xB6n");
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
    testing::Values(SplitCase{"Empty", "", {}},
                    SplitCase{"NoBreak", "a", {"a"}},
                    SplitCase{"FinalBreakAddsNothing", "a\r\n", {"a"}},
                    SplitCase{"TwoFinalBreaksAddOneEmptyLine", "a\r\n\r\n", {"a", ""}},
                    SplitCase{"OnlyABreak", "\n", {""}},
                    SplitCase{"MixedBreaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                    SplitCase{"LfThenCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}}),
    test::RowName());

} // namespace
} // namespace mmp
