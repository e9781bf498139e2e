#pragma once
// The record's fields as the operator reads them: the usage count's sign, the dates, the
// printout switch, the info text, and the range map laid out as a grid of 9 rows by 20
// columns. The window and the command line both go through these, so each rule lives once.

#include "paramblock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mmp {

// The usage count's 24 bits as a signed number: 0x800000..0xFFFFFF read as -8388608..-1.
std::int32_t UsageCountValue(const ParamBlock& rec);
// Keeps the lowest 24 bits of value, byte 2 the most significant.
void SetUsageCount(ParamBlock& rec, std::int32_t value);

// A date as three bytes: year - 2000, month - 1, day - 1.
using DateBytes = std::array<std::uint8_t, 3>;

struct CalendarDate
{
    int year = 2000;
    int month = 1; // 1..12
    int day = 1;   // 1..31

    friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// All three bytes 0: the meter has no date there (1 January 2000 reads the same).
bool IsDateUnset(const DateBytes& bytes);
// The bytes of a calendar date; the year byte wraps like the meter's (year + 48) mod 256.
DateBytes DateBytesOf(const CalendarDate& date);
// The calendar date the bytes stand for, when it is a real one (month 1..12, a day the month
// has); nothing otherwise.
std::optional<CalendarDate> CalendarDateOf(const DateBytes& bytes);
// Days in February of the year with the given index from 2000: every fourth year, from 2000,
// has 29. This is the meter's rule, and right for 2000..2099.
int FebruaryLength(int yearIndex);
int DaysInMonth(int yearIndex, int monthIndex);

// 0xFF is on; any other byte is off.
bool PrintoutOn(const ParamBlock& rec);
std::uint8_t PrintoutByte(bool on);

// The info text's bytes in the meter's code page, up to the first zero byte (all 49 when
// there is none).
std::string_view InfoTextBytes(const ParamBlock& rec);
// The first 49 bytes of text, the rest of the field zero.
void SetInfoTextBytes(ParamBlock& rec, std::string_view text);

// The range map as a grid: entry k (0..179) is the cell in column k mod 20 + 1 and row
// k div 20 + 1, column 0 and row 0 being the headings.
inline constexpr int kRangeColumns = 20;
inline constexpr int kRangeRows = 9;
inline constexpr int kRangeEntries = kRangeColumns * kRangeRows;
static_assert(kRangeEntries == sizeof(ParamBlock::RangeMap));

// What an active entry may hold: a range number, 1..180. The window's check and dlmx's both
// refuse a record otherwise.
constexpr bool IsRangeNumber(long long value)
{
    return value >= 1 && value <= kRangeEntries;
}

struct RangeCell
{
    int column = 1;
    int row = 1;

    friend bool operator==(const RangeCell&, const RangeCell&) = default;
};

constexpr RangeCell CellOfEntry(int k)
{
    return {k % kRangeColumns + 1, k / kRangeColumns + 1};
}
constexpr int EntryOfCell(RangeCell cell)
{
    return (cell.row - 1) * kRangeColumns + (cell.column - 1);
}
// The headings: "0".."9" twice along the top, 0, 20 .. 160 down the side.
constexpr int ColumnHeading(int column)
{
    return (column - 1) % 10;
}
constexpr int RowHeading(int row)
{
    return (row - 1) * kRangeColumns;
}

} // namespace mmp
