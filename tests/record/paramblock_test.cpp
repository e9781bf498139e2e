/*
 * Checks the conversion of a parameter record to its 514 hexadecimal characters and back, down to
 * the single digits. A record is encoded in wire order, with the 16-bit fields most significant
 * byte first, and the encoder sets the checksum in the record it is given. The decoder reports bad
 * digits and a bad checksum separately: a bad digit leaves the record alone, while a bad checksum
 * still lets it be filled. The field table is checked against the same byte order.
 */
#include "record/paramblock.h"
#include "tests/support/testnames.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace mmp {
namespace {

// The record is taken by value, so the checksum set by the encoder stays in this copy and the
// caller's record keeps its own.
std::string Encode(ParamBlock rec)
{
    std::string text(kParamTextLength + 1, '#'); // one guard character past the end
    EncodeParamBlock(rec, text.data());
    EXPECT_EQ(text.back(), '#') << "the encoder wrote past 514 characters";
    text.pop_back();
    return text;
}

TEST(ParamBlockTest, AllZeroRecordEncodesAsZeros)
{
    ParamBlock rec;
    EXPECT_EQ(Encode(rec), std::string(kParamTextLength, '0'));
}

struct ChecksumCase
{
    const char* name;
    unsigned sum; // of bytes 0..255, spread over the range map
    // The byte that brings the sum up to a multiple of 256.
    std::uint8_t checksum;
};

class ChecksumTest : public testing::TestWithParam<ChecksumCase>
{
};

TEST_P(ChecksumTest, EncoderSetsChecksumThatMakesTheSumZero)
{
    ParamBlock rec;
    unsigned left = GetParam().sum;
    // Each entry takes as much of the sum as a byte can hold. For 0x1FF = 511 the first three
    // become 255, 255 and 1, and the rest 0.
    for (auto& entry : rec.RangeMap) {
        entry = static_cast<std::uint8_t>(std::min(left, 255u));
        left -= entry;
    }
    // The array has no room for a terminator: the encoder writes exactly 514 characters, which is
    // why the checksum is later read by position and length.
    char text[kParamTextLength];
    EncodeParamBlock(rec, text);
    EXPECT_EQ(rec.BlockChecksum, GetParam().checksum);
    const std::uint8_t sum = GetParam().checksum;
    // The checksum stands in the last two characters, high digit first, so 0xFF gives "FF" and
    // 0x01 gives "01".
    const std::string expected{HexDigit(static_cast<std::uint8_t>(sum >> 4)),
                               HexDigit(static_cast<std::uint8_t>(sum & 15))};
    EXPECT_EQ(std::string(text + 512, 2), expected);
}

// 0x1FF + 0x01 = 0x200 and 0x01 + 0xFF = 0x100 both end in a zero byte. Sums of 0x200 and 0x100
// already do, so their checksum must be 0x00 and not a value that overflows the byte.
INSTANTIATE_TEST_SUITE_P(Sums, ChecksumTest,
                         testing::Values(ChecksumCase{"Sum0x1FF", 0x1FF, 0x01},
                                         ChecksumCase{"Sum0x200", 0x200, 0x00},
                                         ChecksumCase{"Sum0x100", 0x100, 0x00},
                                         ChecksumCase{"Sum0x01", 0x01, 0xFF}),
                         test::RowName());

TEST(ParamBlockTest, FieldsLandAtTheirCharacterPositions)
{
    ParamBlock rec;
    rec.SerialNo = 4660;
    rec.UsageCount = {0x01, 0x11, 0x70}; // 70000, most significant byte first
    rec.CalibrationCoefficient = 1000;
    // Month and day count from zero and the year from 2000, so the bytes 24, 2, 14 appear as
    // "18020E".
    rec.ManufactureDate = {24, 2, 14}; // 15 March 2024
    rec.PrintoutFlag = 0xFF;
    rec.InfoText[0] = 'A';
    rec.ActiveRangeCount = 180;
    rec.RangeMap[179] = 0xAB;
    const std::string text = Encode(rec);
    // A byte at offset n takes the characters 2n and 2n + 1. The range map starts at byte 76, so
    // its entry 179 is byte 255 and stands at character 510.
    EXPECT_EQ(text.substr(0, 4), "1234");
    EXPECT_EQ(text.substr(4, 6), "011170");
    EXPECT_EQ(text.substr(10, 4), "03E8");
    EXPECT_EQ(text.substr(14, 6), "18020E");
    EXPECT_EQ(text.substr(50, 2), "FF");
    EXPECT_EQ(text.substr(52, 2), "41");
    EXPECT_EQ(text.substr(150, 2), "B4");
    EXPECT_EQ(text.substr(510, 2), "AB");
    // The encoder leaves the record in memory order.
    EXPECT_EQ(rec.SerialNo, 4660);
    EXPECT_EQ(rec.CalibrationCoefficient, 1000);
}

TEST(ParamBlockTest, DecodeGivesBackWhatWasEncoded)
{
    ParamBlock rec;
    rec.SerialNo = 0xBEEF;
    rec.CalibrationCoefficient = 0x0102;
    for (std::size_t i = 0; i < rec.RangeMap.size(); ++i) {
        // The product is cut to a byte, so from entry 37 on (259 becomes 3) the values wrap and
        // cover the high range too.
        rec.RangeMap[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::string text(kParamTextLength, '\0');
    EncodeParamBlock(rec, text.data()); // sets rec.BlockChecksum
    ParamBlock back;
    const ParamDecodeResult result = DecodeParamBlock(text.c_str(), back);
    EXPECT_TRUE(result.hexDigits);
    EXPECT_TRUE(result.checksumValid);
    // The comparison covers the whole block, checksum included. It can only hold because the
    // encoder has already put the checksum into rec.
    EXPECT_EQ(std::memcmp(&back, &rec, kParamBlockSize), 0);
}

TEST(ParamBlockTest, DecodeTakesLowerCaseAndStoresNativeOrder)
{
    std::string text(kParamTextLength, '0');
    text.replace(0, 4, "1234");
    text.replace(10, 4, "abCD");
    ParamBlock rec;
    const ParamDecodeResult result = DecodeParamBlock(text.c_str(), rec);
    EXPECT_TRUE(result.hexDigits);
    EXPECT_EQ(rec.SerialNo, 4660);
    EXPECT_EQ(rec.CalibrationCoefficient, 0xABCD);
    EXPECT_FALSE(result.checksumValid); // 0x12 + 0x34 + 0xAB + 0xCD is not 0 mod 256
}

TEST(ParamBlockTest, RecordFailingOnlyTheChecksumIsDecodedInFull)
{
    std::string text(kParamTextLength, '0');
    text.replace(0, 4, "0102");
    // The bytes sum to 1 + 2 = 3, so a valid checksum would be FD. With 00 every digit is readable
    // and the checksum is the only failure.
    text.replace(512, 2, "00");
    ParamBlock rec;
    const ParamDecodeResult result = DecodeParamBlock(text.c_str(), rec);
    EXPECT_TRUE(result.hexDigits);
    EXPECT_FALSE(result.checksumValid);
    EXPECT_EQ(rec.SerialNo, 0x0102);
}

struct BadCharCase
{
    const char* name;
    // Counted in characters of the text, not in bytes of the record.
    std::size_t position;
    char character;
};

class BadCharacterTest : public testing::TestWithParam<BadCharCase>
{
};

TEST_P(BadCharacterTest, NonHexCharacterIsReportedAndRecordIsUntouched)
{
    // All other characters are valid digits, so the reported position can only come from the one
    // replaced here.
    std::string text(kParamTextLength, '1');
    text[GetParam().position] = GetParam().character;
    ParamBlock rec;
    // These values differ from what "1111" and "11" would decode to, so even a record filled only
    // up to the bad character would be noticed.
    rec.SerialNo = 77;
    rec.RangeMap[0] = 5;
    const ParamDecodeResult result = DecodeParamBlock(text.data(), rec);
    EXPECT_FALSE(result.hexDigits);
    EXPECT_EQ(result.badPosition, GetParam().position);
    EXPECT_EQ(rec.SerialNo, 77);
    EXPECT_EQ(rec.RangeMap[0], 5);
}

// ':' follows '9', 'G' follows 'F' and 'g' follows 'f' in ASCII, which catches a range check that
// is one too wide. The zero byte at 513 is the last character, so the decoder must look at the
// whole text before it touches the record.
INSTANTIATE_TEST_SUITE_P(Characters, BadCharacterTest,
                         testing::Values(BadCharCase{"ColonFirst", 0, ':'},
                                         BadCharCase{"UpperG", 101, 'G'},
                                         BadCharCase{"LowerG", 200, 'g'},
                                         BadCharCase{"Space", 300, ' '},
                                         BadCharCase{"ZeroByteLast", 513, '\0'}),
                         test::RowName());

TEST(ParamBlockTest, HexDigitsBothWays)
{
    for (std::uint8_t v = 0; v < 16; ++v) {
        // HexDigitValue replaces the character with its value in place, so c holds a digit before
        // the call and a number from 0 to 15 after it.
        char c = HexDigit(v);
        EXPECT_TRUE(HexDigitValue(c));
        EXPECT_EQ(c, v);
    }
    EXPECT_EQ(HexDigit(10), 'A');
    char lower = 'f';
    EXPECT_TRUE(HexDigitValue(lower));
    EXPECT_EQ(lower, 15);
    // '/' stands just before '0' in ASCII. A refused character must keep its value.
    char other = '/';
    EXPECT_FALSE(HexDigitValue(other));
    EXPECT_EQ(other, '/');
}

TEST(ParamBlockTest, HexCodecWritesUpperCaseAndReadsEitherCase)
{
    const std::uint8_t bytes[] = {0x00, 0x1F, 0xA5, 0xFF};
    // Four bytes give eight characters and no terminator, so the string below is built with an
    // explicit length.
    char text[8];
    EncodeHex(bytes, text);
    EXPECT_EQ(std::string(text, sizeof text), "001FA5FF");

    std::uint8_t back[4] = {};
    EXPECT_EQ(DecodeHex("001fA5ff", back), 8u);
    EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);
    // The count read is the position of the first character that is not a digit.
    EXPECT_EQ(DecodeHex("00X1A5FF", back), 2u);
    // The count is in characters, so 7 means that the last byte had only its first digit.
    EXPECT_EQ(DecodeHex("001FA5F ", back), 7u);
}

TEST(ParamBlockTest, FieldTableFollowsTheRecordsWireOrder)
{
    const char* const names[] = {"SerialNo",
                                 "UsageCount",
                                 "CalibrationCoefficient",
                                 "ManufactureDate",
                                 "CharacteristicsDate",
                                 "ServiceDate",
                                 "Reserved",
                                 "PrintoutFlag",
                                 "InfoText",
                                 "ActiveRangeCount",
                                 "RangeMap",
                                 "BlockChecksum"};
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(std::size(names), kParamFields.size());
    for (std::size_t i = 0; i < kParamFields.size(); ++i) {
        EXPECT_EQ(kParamFields[i].name, names[i]);
    }
    // The 16-bit fields stand most significant byte first where the table places them.
    ParamBlock rec;
    rec.SerialNo = 0x1234;
    rec.CalibrationCoefficient = 0xABCD;
    // The two halves of each value differ, so bytes left in the order of a little-endian machine
    // would fail here.
    const ParamWireBytes wire = ToWireBytes(rec);
    EXPECT_EQ(wire[kParamFields[0].offset], 0x12);
    EXPECT_EQ(wire[kParamFields[0].offset + 1], 0x34);
    EXPECT_EQ(wire[kParamFields[2].offset], 0xAB);
    EXPECT_EQ(wire[kParamFields[2].offset + 1], 0xCD);
}

} // namespace
} // namespace mmp
