// What dlmx takes from its command line as a number or a time: decimal digits alone (a leading
// zero still decimal), ISO 8601 dates and times in UTC; anything near them is refused.

#include "cli/argumentvalues.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>
#include <limits>

namespace mmp {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

struct DecimalCase
{
    const char* name;
    const char* text;
    std::int64_t least;
    std::int64_t most;
    std::optional<std::int64_t> value;
};

class DecimalTest : public testing::TestWithParam<DecimalCase>
{
};

TEST_P(DecimalTest, DigitsAloneAreANumber)
{
    EXPECT_EQ(ParseDecimal(GetParam().text, GetParam().least, GetParam().most), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DecimalTest,
    testing::Values(DecimalCase{"Plain", "4660", 0, 65535, 4660},
                    DecimalCase{"LeadingZerosAreDecimal", "022", 0, kMost, 22},
                    DecimalCase{"ZerosBeforeTheLargest", "0065535", 0, 65535, 65535},
                    DecimalCase{"Zero", "0", 0, 65535, 0},
                    DecimalCase{"Largest", "9223372036854775807", 0, kMost, kMost},
                    DecimalCase{"Overflow", "99999999999999999999", 0, kMost, std::nullopt},
                    DecimalCase{"OneOverTheRange", "65536", 0, 65535, std::nullopt},
                    DecimalCase{"UnderTheRange", "0", 1, kMost, std::nullopt},
                    DecimalCase{"Hexadecimal", "0x1234", 0, kMost, std::nullopt},
                    DecimalCase{"Minus", "-5", 0, kMost, std::nullopt},
                    DecimalCase{"Plus", "+5", 0, kMost, std::nullopt},
                    DecimalCase{"BlankBefore", " 5", 0, kMost, std::nullopt},
                    DecimalCase{"BlankAfter", "5 ", 0, kMost, std::nullopt},
                    DecimalCase{"Empty", "", 0, kMost, std::nullopt},
                    DecimalCase{"Exponent", "1e3", 0, kMost, std::nullopt},
                    DecimalCase{"Fraction", "1.0", 0, kMost, std::nullopt}),
    test::RowName());

struct TimeCase
{
    const char* name;
    const char* text;
    std::optional<UtcTime> time;
};

class UtcTimeTest : public testing::TestWithParam<TimeCase>
{
};

TEST_P(UtcTimeTest, DatesAndTimesInUtcOnly)
{
    EXPECT_EQ(ParseUtcTime(GetParam().text), GetParam().time);
}

constexpr sys_days kFirst = 2026y / December / 1;

INSTANTIATE_TEST_SUITE_P(
    Texts, UtcTimeTest,
    testing::Values(
        TimeCase{"Date", "2026-12-01", kFirst},
        TimeCase{"Minutes", "2026-12-01T08:30Z", kFirst + 8h + 30min},
        TimeCase{"Seconds", "2026-12-01T08:30:15Z", kFirst + 8h + 30min + 15s},
        TimeCase{"Microseconds", "2026-12-01T08:30:15.000250Z", kFirst + 8h + 30min + 15s + 250us},
        TimeCase{"TenthOfASecond", "2026-12-01T23:59:59.5Z", kFirst + 23h + 59min + 59s + 500ms},
        TimeCase{"LeapDay", "2028-02-29", sys_days(2028y / February / 29)},
        TimeCase{"NoLeapDay", "2026-02-29", std::nullopt},
        TimeCase{"Month13", "2026-13-01", std::nullopt},
        TimeCase{"Hour24", "2026-12-01T24:00Z", std::nullopt},
        TimeCase{"WithoutZ", "2026-12-01T08:30:00", std::nullopt},
        TimeCase{"Offset", "2026-12-01T08:30:00+01:00", std::nullopt},
        TimeCase{"SpaceForT", "2026-12-01 08:30:00Z", std::nullopt},
        TimeCase{"Nanoseconds", "2026-12-01T08:30:00.123456789Z", std::nullopt},
        TimeCase{"ShortYear", "26-12-01", std::nullopt},
        TimeCase{"DayMonthYear", "01.12.2026", std::nullopt},
        TimeCase{"Trailing", "2026-12-01x", std::nullopt}, TimeCase{"Empty", "", std::nullopt}),
    test::RowName());

} // namespace
} // namespace mmp
