#pragma once
// The meter's 257-byte parameter record and its 514-character hexadecimal wire form.
// In memory the two 16-bit fields are native integers; on the wire they stand most
// significant byte first. The 24-bit usage count is most significant byte first in both.

#include "protocol/meterprotocol.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace mmp {

// A native 16-bit integer at any byte position: the record's fields follow one another without
// gaps, and a plain uint16_t there could be neither aligned nor safely referenced.
class NativeU16
{
public:
    constexpr NativeU16(std::uint16_t value = 0) : m_bytes(std::bit_cast<Bytes>(value)) {}
    constexpr NativeU16& operator=(std::uint16_t value)
    {
        m_bytes = std::bit_cast<Bytes>(value);
        return *this;
    }
    constexpr operator std::uint16_t() const { return std::bit_cast<std::uint16_t>(m_bytes); }

private:
    using Bytes = std::array<std::uint8_t, 2>;
    Bytes m_bytes;
};

struct ParamBlock
{
    NativeU16 SerialNo = 0;
    std::array<std::uint8_t, 3> UsageCount{};
    NativeU16 CalibrationCoefficient = 0;
    std::array<std::uint8_t, 3> ManufactureDate{}; // year - 2000, month - 1, day - 1
    std::array<std::uint8_t, 3> CharacteristicsDate{};
    std::array<std::uint8_t, 3> ServiceDate{};
    std::array<std::uint8_t, 9> Reserved{};
    std::uint8_t PrintoutFlag = 0;           // 0xFF on, anything else off
    std::array<std::uint8_t, 49> InfoText{}; // ANSI, zero padded, no terminator at 49 bytes
    std::uint8_t ActiveRangeCount = 0;
    std::array<std::uint8_t, 180> RangeMap{};
    std::uint8_t BlockChecksum = 0;
};

static_assert(sizeof(ParamBlock) == 257);
static_assert(std::is_trivially_copyable_v<ParamBlock>);
static_assert(offsetof(ParamBlock, CalibrationCoefficient) == 5);
static_assert(offsetof(ParamBlock, PrintoutFlag) == 25);
static_assert(offsetof(ParamBlock, InfoText) == 26);
static_assert(offsetof(ParamBlock, ActiveRangeCount) == 75);
static_assert(offsetof(ParamBlock, RangeMap) == 76);
static_assert(offsetof(ParamBlock, BlockChecksum) == 256);

inline constexpr std::size_t kParamBlockSize = sizeof(ParamBlock);
// The wire form's length is the meter's (kParamTextLength); the record must fill it exactly.
static_assert(kParamTextLength == 2 * kParamBlockSize);

// One field of the record: its name and where its bytes stand, in record order. Memory and wire
// put each field at the same place; only the byte order inside the two 16-bit fields differs.
struct ParamField
{
    std::string_view name;
    std::size_t offset;
    std::size_t size;
};

inline constexpr std::array<ParamField, 12> kParamFields{{
    {"SerialNo", offsetof(ParamBlock, SerialNo), sizeof(ParamBlock::SerialNo)},
    {"UsageCount", offsetof(ParamBlock, UsageCount), sizeof(ParamBlock::UsageCount)},
    {"CalibrationCoefficient", offsetof(ParamBlock, CalibrationCoefficient),
     sizeof(ParamBlock::CalibrationCoefficient)},
    {"ManufactureDate", offsetof(ParamBlock, ManufactureDate), sizeof(ParamBlock::ManufactureDate)},
    {"CharacteristicsDate", offsetof(ParamBlock, CharacteristicsDate),
     sizeof(ParamBlock::CharacteristicsDate)},
    {"ServiceDate", offsetof(ParamBlock, ServiceDate), sizeof(ParamBlock::ServiceDate)},
    {"Reserved", offsetof(ParamBlock, Reserved), sizeof(ParamBlock::Reserved)},
    {"PrintoutFlag", offsetof(ParamBlock, PrintoutFlag), sizeof(ParamBlock::PrintoutFlag)},
    {"InfoText", offsetof(ParamBlock, InfoText), sizeof(ParamBlock::InfoText)},
    {"ActiveRangeCount", offsetof(ParamBlock, ActiveRangeCount),
     sizeof(ParamBlock::ActiveRangeCount)},
    {"RangeMap", offsetof(ParamBlock, RangeMap), sizeof(ParamBlock::RangeMap)},
    {"BlockChecksum", offsetof(ParamBlock, BlockChecksum), sizeof(ParamBlock::BlockChecksum)},
}};

// The table is the whole record: each field starts where the one before it ends, and the last
// ends with the record. A field added to ParamBlock but not here fails the build.
static_assert([] {
    std::size_t next = 0;
    for (const ParamField& field : kParamFields) {
        if (field.offset != next) {
            return false;
        }
        next += field.size;
    }
    return next == kParamBlockSize;
}());

// The record's 257 bytes in wire order: the 16-bit fields most significant byte first.
using ParamWireBytes = std::array<std::uint8_t, kParamBlockSize>;
ParamWireBytes ToWireBytes(const ParamBlock& rec);
// The record the 257 bytes of the wire form stand for (memory order).
ParamBlock FromWireBytes(const ParamWireBytes& wire);

// What the decoder saw. A record that fails only the checksum is decoded in full; a
// character that is not a hexadecimal digit leaves the record untouched.
struct ParamDecodeResult
{
    bool hexDigits = true;       // every one of the 514 characters was a hexadecimal digit
    std::size_t badPosition = 0; // the first offending character, when hexDigits is false
    bool checksumValid = false;  // the 257 bytes add up to 0 modulo 256
};

// Sets rec.BlockChecksum and writes exactly 514 characters to text, nothing after them.
void EncodeParamBlock(ParamBlock& rec, char* text);
// Reads 514 characters from text into rec (memory order).
ParamDecodeResult DecodeParamBlock(const char* text, ParamBlock& rec);
// The wire form's codec, for the record and for any run of its bytes: each byte as two digits,
// high nibble first. Writes 2 * bytes.size() upper-case digits to text, nothing after them.
void EncodeHex(std::span<const std::uint8_t> bytes, char* text);
// Reads 2 * bytes.size() characters from text into bytes. Returns how many were read: all of
// them, or the position of the first character that is not a hexadecimal digit.
std::size_t DecodeHex(const char* text, std::span<std::uint8_t> bytes);
// The same as text: 2 * bytes.size() upper-case digits.
std::string HexText(std::span<const std::uint8_t> bytes);
// Exactly 2 * bytes.size() hexadecimal digits into bytes; false for anything else.
bool ReadHexText(std::string_view text, std::span<std::uint8_t> bytes);
// Turns a hexadecimal digit into its value in place; false (c unchanged) for anything else.
bool HexDigitValue(char& c);
// Reads digit pairs from text on, as many as stand before end, and adds the byte each pair
// spells to sum: how a data file's record is read, its checksum taken on the way. Returns where
// the pairs end; an odd digit may stand there.
const char* SumHexPairs(const char* text, const char* end, unsigned& sum);
// 0..9 -> '0'..'9', 10..15 -> 'A'..'F'.
char HexDigit(std::uint8_t value);

} // namespace mmp
