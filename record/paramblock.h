#pragma once
// The meter's 257-byte parameter record and its 514-character hexadecimal wire form.
// In memory the two 16-bit fields are native integers; on the wire they stand most
// significant byte first. The 24-bit usage count is most significant byte first in both.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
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
    std::uint8_t PrintoutFlag = 0; // 0xFF on, anything else off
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
inline constexpr std::size_t kParamTextLength = 2 * kParamBlockSize; // 514

// What the decoder saw. A record that fails only the checksum is decoded in full; a
// character that is not a hexadecimal digit leaves the record untouched.
struct ParamDecodeResult
{
    bool hexDigits = true;      // every one of the 514 characters was a hexadecimal digit
    std::size_t badPosition = 0; // the first offending character, when hexDigits is false
    bool checksumValid = false; // the 257 bytes add up to 0 modulo 256
};

// Sets rec.BlockChecksum and writes exactly 514 characters to text, nothing after them.
void EncodeParamBlock(ParamBlock& rec, char* text);
// Reads 514 characters from text into rec (memory order).
ParamDecodeResult DecodeParamBlock(const char* text, ParamBlock& rec);
// Turns a hexadecimal digit into its value in place; false (c unchanged) for anything else.
bool HexDigitValue(char& c);
// 0..9 -> '0'..'9', 10..15 -> 'A'..'F'.
char HexDigit(std::uint8_t value);

} // namespace mmp
