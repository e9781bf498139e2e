/*
 * Checks the helpers that turn the raw bytes of a parameter record into values for display and
 * editing, and back. They cover the signed 24-bit usage count, dates, the printout flag, the
 * information text and the place of a range entry in a grid. Most helpers come in pairs, so many
 * tests convert a value one way and then back to the same bytes. The date bytes count year, month
 * and day from zero, while calendar dates and grid cells count months, days, columns and rows from
 * one.
 */
#include "record/paramfields.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>
#include <string>

namespace mmp {
namespace {

struct UsageCase
{
    const char* name;
    std::array<std::uint8_t, 3> bytes;
    std::int32_t value;
};

class UsageCountTest : public testing::TestWithParam<UsageCase>
{
};

// The top bit of the first byte is the sign and must be extended to 32 bits: FF FF FF is -1, not
// 16777215. Writing goes into a fresh record, so its bytes come from the value alone.
TEST_P(UsageCountTest, ReadsTwentyFourBitsSignedAndWritesThemBack)
{
    const UsageCase& row = GetParam();
    ParamBlock rec;
    rec.UsageCount = row.bytes;
    EXPECT_EQ(UsageCountValue(rec), row.value);
    ParamBlock again;
    SetUsageCount(again, row.value);
    EXPECT_EQ(again.UsageCount, row.bytes);
}

INSTANTIATE_TEST_SUITE_P(Values, UsageCountTest,
                         testing::Values(UsageCase{"Zero", {0, 0, 0}, 0},
                                         UsageCase{"Seventy", {0x01, 0x11, 0x70}, 70000},
                                         UsageCase{"LargestPositive", {0x7F, 0xFF, 0xFF}, 8388607},
                                         UsageCase{"SmallestNegative", {0x80, 0, 0}, -8388608},
                                         UsageCase{"AllBitsSet", {0xFF, 0xFF, 0xFF}, -1}),
                         test::RowName());

TEST(UsageCountTest, KeepsOnlyTheLowestTwentyFourBits)
{
    ParamBlock rec;
    // The top byte 0x12 is dropped without an error, so a caller has to check the range
    // beforehand.
    SetUsageCount(rec, 0x12345678);
    EXPECT_EQ(rec.UsageCount, (std::array<std::uint8_t, 3>{0x34, 0x56, 0x78}));
}

struct DateCase
{
    const char* name;
    DateBytes bytes;
    // Empty when the bytes name no day of the calendar.
    std::optional<CalendarDate> date;
};

class CalendarDateTest : public testing::TestWithParam<DateCase>
{
};

TEST_P(CalendarDateTest, RealDatesOnly)
{
    const DateCase& row = GetParam();
    EXPECT_EQ(CalendarDateOf(row.bytes), row.date);
    // Only a real date has a way back to bytes.
    if (row.date) {
        EXPECT_EQ(DateBytesOf(*row.date), row.bytes);
    }
}

// Bytes 24, 2, 14 mean 2000 + 24, month 2 + 1, day 14 + 1. Three zero bytes are therefore also the
// real date 1 January 2000, and whether a date is unset has to be asked separately with
// IsDateUnset. 2100 has no leap day, although 100 is divisible by 4.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CalendarDateTest,
    testing::Values(DateCase{"FifteenthMarch2024", {24, 2, 14}, CalendarDate{2024, 3, 15}},
                    DateCase{"Unset", {0, 0, 0}, CalendarDate{2000, 1, 1}},
                    DateCase{"LeapDay2024", {24, 1, 28}, CalendarDate{2024, 2, 29}},
                    DateCase{"NoLeapDay2023", {23, 1, 28}, std::nullopt},
                    DateCase{"NoLeapDay2100", {100, 1, 28}, std::nullopt},
                    DateCase{"ThirtyFirstApril", {24, 3, 30}, std::nullopt},
                    DateCase{"MonthThirteen", {24, 12, 0}, std::nullopt},
                    DateCase{"LastYearByte", {255, 11, 30}, CalendarDate{2255, 12, 31}}),
    test::RowName());

TEST(DateBytesTest, UnsetIsThreeZeroBytes)
{
    EXPECT_TRUE(IsDateUnset({0, 0, 0}));
    EXPECT_FALSE(IsDateUnset({0, 0, 1}));
    EXPECT_FALSE(IsDateUnset({1, 0, 0}));
}

TEST(DateBytesTest, SelectorsCountEveryFourthYearFromTwoThousandAsLeap)
{
    EXPECT_EQ(FebruaryLength(0), 29);
    EXPECT_EQ(FebruaryLength(24), 29);
    EXPECT_EQ(FebruaryLength(23), 28);
    EXPECT_EQ(FebruaryLength(-1), 28); // no year selected
    // Months count from zero here as well: 3 is April, 11 December and 1 February.
    EXPECT_EQ(DaysInMonth(23, 3), 30);
    EXPECT_EQ(DaysInMonth(23, 11), 31);
    EXPECT_EQ(DaysInMonth(24, 1), 29);
}

TEST(PrintoutTest, OnlyFFIsOn)
{
    ParamBlock rec;
    for (const auto& [byte, on] :
         {std::pair{0xFF, true}, {0x00, false}, {0x01, false}, {0xFE, false}}) {
        rec.PrintoutFlag = static_cast<std::uint8_t>(byte);
        // The flag is compared with 0xFF as a whole, so 0xFE is off although nearly all its bits
        // are set. In a failure message byte is an int and prints as a number.
        EXPECT_EQ(PrintoutOn(rec), on) << byte;
    }
    EXPECT_EQ(PrintoutByte(true), 0xFF);
    EXPECT_EQ(PrintoutByte(false), 0x00);
}

TEST(InfoTextTest, UpToTheFirstZeroByteAndAtMostFortyNine)
{
    ParamBlock rec;
    SetInfoTextBytes(rec, "Velmor");
    EXPECT_EQ(InfoTextBytes(rec), "Velmor");
    EXPECT_EQ(rec.InfoText[6], 0);

    const std::string full(49, 'x');
    // 51 characters go in and the last two are cut off, as the field holds 49.
    SetInfoTextBytes(rec, full + "yz");
    EXPECT_EQ(InfoTextBytes(rec), full); // no terminator at 49 bytes
    // A short text over a full one must clear the remaining bytes, or it would read back as "ab"
    // followed by the old x's.
    SetInfoTextBytes(rec, "ab");
    EXPECT_EQ(InfoTextBytes(rec), "ab"); // the rest is zero again
    EXPECT_EQ(rec.InfoText[48], 0);
}

TEST(RangeGridTest, EntriesRunAlongTheRows)
{
    // With 20 entries to a row, entry k is in column k % 20 + 1 and row k / 20 + 1. Entry 42 is 2
    // * 20 + 2, so column 3 and row 3.
    EXPECT_EQ(CellOfEntry(0), (RangeCell{1, 1}));
    EXPECT_EQ(CellOfEntry(19), (RangeCell{20, 1}));
    EXPECT_EQ(CellOfEntry(20), (RangeCell{1, 2}));
    EXPECT_EQ(CellOfEntry(42), (RangeCell{3, 3}));
    EXPECT_EQ(CellOfEntry(179), (RangeCell{20, 9}));
    for (int k = 0; k < kRangeEntries; ++k) {
        EXPECT_EQ(EntryOfCell(CellOfEntry(k)), k);
    }
    // The headings together give the entry's number counted from zero: row 9 starts at 8 * 20 =
    // 160, and a column shows only the last digit, so columns 1 and 11 both read 0.
    EXPECT_EQ(ColumnHeading(1), 0);
    EXPECT_EQ(ColumnHeading(11), 0);
    EXPECT_EQ(ColumnHeading(20), 9);
    EXPECT_EQ(RowHeading(1), 0);
    EXPECT_EQ(RowHeading(9), 160);
}

} // namespace
} // namespace mmp
