/*
 * Fixes which texts count as 32-bit integers. Two ways of converting are held to the same rules:
 * StrToInt returns the value or throws a ConversionError, TryStrToInt returns the value or an
 * empty optional. One table lists texts that convert, the other those that must fail, and Trim is
 * checked separately at the end.
 */
#include "files/strtoint.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>

namespace mmp {
namespace {

struct GoodCase
{
    const char* name;
    const char* text;
    std::int32_t value;
};

class StrToIntGoodTest : public testing::TestWithParam<GoodCase>
{
};

TEST_P(StrToIntGoodTest, Converts)
{
    EXPECT_EQ(StrToInt(GetParam().text), GetParam().value);
    // An empty optional never equals a number, so this also fails when nothing was converted.
    EXPECT_EQ(TryStrToInt(GetParam().text), GetParam().value);
}

// Hex digits give the 32-bit pattern: $1F is 1 * 16 + 15 = 31, and $FFFFFFFF is -1 rather than too
// large. The least value is written as a subtraction because 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrToIntGoodTest,
    testing::Values(GoodCase{"Zero", "0", 0}, GoodCase{"LeadingBlanks", "  4", 4},
                    GoodCase{"Plus", "+17", 17}, GoodCase{"Minus", "-5", -5},
                    GoodCase{"LeadingZeros", "0007", 7},
                    GoodCase{"Int32Max", "2147483647", 2147483647},
                    GoodCase{"Int32Min", "-2147483648", -2147483647 - 1},
                    GoodCase{"Dollar", "$1F", 31}, GoodCase{"LowerX", "x10", 16},
                    GoodCase{"UpperX", "X10", 16}, GoodCase{"ZeroX", "0x7f", 127},
                    GoodCase{"ZeroUpperX", "0XFF", 255}, GoodCase{"NegativeHex", "-$10", -16},
                    GoodCase{"HexAllOnes", "$FFFFFFFF", -1},
                    GoodCase{"BlankThenSignThenHex", " +0x1", 1}),
    test::RowName());

class StrToIntBadTest : public testing::TestWithParam<std::pair<const char*, std::string>>
{
};

TEST_P(StrToIntBadTest, ThrowsWithTheOffendingText)
{
    const std::string text = GetParam().second;
    try {
        StrToInt(text);
        FAIL() << "no error for '" << text << "'";
    } catch (const ConversionError& error) {
        EXPECT_EQ(error.message(), "''" + text + "'' is not a valid integer value");
        EXPECT_STREQ(error.what(), error.message().c_str()); // up to a zero byte, if any
        EXPECT_EQ(error.text(), text);
    }
    EXPECT_EQ(TryStrToInt(text), std::nullopt);
}

// Decimal texts are bounded by the signed range, hex ones by 32 bits. Blanks are accepted only
// ahead of the sign or number, and a tab does not count as one.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrToIntBadTest,
    testing::Values(std::pair{"Empty", ""}, std::pair{"OnlyBlanks", "   "},
                    std::pair{"TrailingBlank", "4 "}, std::pair{"Letters", "abc"},
                    std::pair{"LeadingTab", "\t4"}, std::pair{"TwoSigns", "+-4"},
                    std::pair{"SignOnly", "-"}, std::pair{"DollarOnly", "$"},
                    std::pair{"ZeroXOnly", "0x"}, std::pair{"Int32MaxPlusOne", "2147483648"},
                    std::pair{"Int32MinMinusOne", "-2147483649"},
                    std::pair{"HexTooLong", "$100000000"}, std::pair{"DecimalPoint", "1.5"},
                    std::pair{"BlankAfterSign", "- 4"}, std::pair{"BadHexDigit", "$1G"},
                    std::pair{"ZeroByteInside", std::string("4\0x", 3)}),
    test::RowName());

TEST(TrimTest, RemovesControlCharactersAndBlanksAtBothEndsOnly)
{
    // Tab, line breaks and codes 1 and 31 go from the ends, while the blank between 10 and 20
    // stays.
    EXPECT_EQ(Trim(" \t\r\n\x01:10 20\x1F "), ":10 20");
    EXPECT_EQ(Trim("\x7F"), "\x7F"); // code 127 is above 32
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
}

} // namespace
} // namespace mmp
