/*
 * Checks the address type in both directions, from text to number and back, and its limit of 48
 * bits. The parse rows run through one parameterised test that compares presence first and the
 * value second. The other tests build addresses from numbers and look at their text, value and
 * order.
 */
#include "link/bluetoothaddress.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>
#include <optional>

namespace mmp {
namespace {

struct ParseCase
{
    const char* name;
    const char* text;
    // Empty means that the text must be rejected.
    std::optional<std::uint64_t> value;
};

class BluetoothAddressParseTest : public testing::TestWithParam<ParseCase>
{
};

TEST_P(BluetoothAddressParseTest, TakesSixColonSeparatedPairsOnly)
{
    const ParseCase& row = GetParam();
    const auto address = BluetoothAddress::Parse(row.text);
    // Must hold before the value is compared, since address is dereferenced below.
    ASSERT_EQ(address.has_value(), row.value.has_value());
    if (row.value) {
        EXPECT_EQ(address->value(), *row.value);
    }
}

// NoSeparators has 17 characters like a valid address, so a check of the length alone would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Texts, BluetoothAddressParseTest,
    testing::Values(ParseCase{"UpperCase", "5C:F3:70:01:02:03", 0x5CF370010203u},
                    ParseCase{"LowerCase", "aa:bb:cc:dd:ee:ff", 0xAABBCCDDEEFFu},
                    ParseCase{"AllZero", "00:00:00:00:00:00", 0u},
                    ParseCase{"Empty", "", std::nullopt},
                    ParseCase{"TooShort", "5C:F3:70:01:02:0", std::nullopt},
                    ParseCase{"TooLong", "5C:F3:70:01:02:03:04", std::nullopt},
                    ParseCase{"TrailingBlank", "5C:F3:70:01:02:03 ", std::nullopt},
                    ParseCase{"LeadingBlank", " 5C:F3:70:01:02:03", std::nullopt},
                    ParseCase{"DashSeparated", "5C-F3-70-01-02-03", std::nullopt},
                    ParseCase{"NotHex", "5C:F3:70:01:02:0G", std::nullopt},
                    ParseCase{"NoSeparators", "5CF370010203XXXXX", std::nullopt}),
    test::RowName());

// Leading zeros are kept, so 0x0A fills all six pairs, and lower-case input comes back in upper
// case.
TEST(BluetoothAddressTest, FormatsUpperCaseMostSignificantFirst)
{
    EXPECT_EQ(BluetoothAddress(0x5CF370010203u).ToString(), "5C:F3:70:01:02:03");
    EXPECT_EQ(BluetoothAddress(0x00000000000Au).ToString(), "00:00:00:00:00:0A");
    EXPECT_EQ(BluetoothAddress::Parse("aa:bb:cc:dd:ee:ff")->ToString(), "AA:BB:CC:DD:EE:FF");
}

// Bits above the 48th are dropped on construction, so 0x1'0000'0000'0001 equals 1.
TEST(BluetoothAddressTest, KeepsFortyEightBits)
{
    EXPECT_EQ(BluetoothAddress(0xFFFF'1122'3344'5566u).value(), 0x1122'3344'5566u);
    EXPECT_EQ(BluetoothAddress(1), BluetoothAddress(0x1'0000'0000'0001u));
    EXPECT_LT(BluetoothAddress(1), BluetoothAddress(2));
}

} // namespace
} // namespace mmp
