/*
 * Converts the parameter record between its memory form and its hexadecimal wire text. Encoding
 * goes from the record through wire-order bytes to digits and sets the checksum on the way.
 * Decoding runs the other way and fills the caller's record only when every character was a digit.
 * A separate table-driven path adds up digit pairs without storing the bytes.
 */
#include "paramblock.h"

#include <array>
#include <cstring>
#include <memory>

namespace mmp {
namespace {

// Two characters as they lie in memory -> the byte they spell, or 0x100 and more when either is
// not a hexadecimal digit: one look-up per byte for the long runs of a data file.
const std::array<std::uint16_t, 65536>& PairTable()
{
    // Built on the first call and shared from then on; the initialisation of a local static is
    // thread-safe. The table is on the heap because its 128 KiB would be a lot for a stack frame.
    static const auto table = [] {
        auto pairs = std::make_unique<std::array<std::uint16_t, 65536>>();
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                char text[2] = {static_cast<char>(first), static_cast<char>(second)};
                std::uint16_t key;
                // The key has to be taken before HexDigitValue replaces the characters with their
                // values. PairAt forms its key with the same memcpy, so the two match on either
                // byte order.
                std::memcpy(&key, text, 2);
                const bool digits = HexDigitValue(text[0]) && HexDigitValue(text[1]);
                (*pairs)[key] = static_cast<std::uint16_t>(digits ? text[0] << 4 | text[1] : 0x100);
            }
        }
        return pairs;
    }();
    return *table;
}

unsigned PairAt(const std::array<std::uint16_t, 65536>& pairs, const char* text)
{
    std::uint16_t key;
    std::memcpy(&key, text, 2);
    return pairs[key];
}

} // namespace

// The wire order differs from the memory order only in the two 16-bit fields.
ParamWireBytes ToWireBytes(const ParamBlock& rec)
{
    ParamWireBytes wire;
    std::memcpy(wire.data(), &rec, kParamBlockSize);
    const std::uint16_t serial = rec.SerialNo;
    const std::uint16_t coefficient = rec.CalibrationCoefficient;
    // Shifts give the same wire bytes on any host: serial 0x1234 goes out as 0x12, 0x34.
    wire[0] = static_cast<std::uint8_t>(serial >> 8);
    wire[1] = static_cast<std::uint8_t>(serial & 0xFF);
    wire[5] = static_cast<std::uint8_t>(coefficient >> 8);
    wire[6] = static_cast<std::uint8_t>(coefficient & 0xFF);
    return wire;
}

ParamBlock FromWireBytes(const ParamWireBytes& wire)
{
    ParamBlock rec;
    std::memcpy(&rec, wire.data(), kParamBlockSize);
    rec.SerialNo = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
    rec.CalibrationCoefficient = static_cast<std::uint16_t>(wire[5] << 8 | wire[6]);
    return rec;
}

std::string HexText(std::span<const std::uint8_t> bytes)
{
    std::string text(2 * bytes.size(), '0');
    EncodeHex(bytes, text.data());
    return text;
}

bool ReadHexText(std::string_view text, std::span<std::uint8_t> bytes)
{
    // DecodeHex cannot tell where text ends, so the length has to be compared first.
    return text.size() == 2 * bytes.size() && DecodeHex(text.data(), bytes) == text.size();
}

bool HexDigitValue(char& c)
{
    if (c >= '0' && c <= '9') {
        c = static_cast<char>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        c = static_cast<char>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

char HexDigit(std::uint8_t value)
{
    return "0123456789ABCDEF"[value & 0x0F];
}

void EncodeHex(std::span<const std::uint8_t> bytes, char* text)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = HexDigit(static_cast<std::uint8_t>(bytes[i] >> 4));
        text[2 * i + 1] = HexDigit(static_cast<std::uint8_t>(bytes[i] & 0x0F));
    }
}

// Bytes ahead of a bad character are already written when this returns: for "12G4" bytes[0] is
// 0x12 and the result is 2.
std::size_t DecodeHex(const char* text, std::span<std::uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char high = text[2 * i];
        char low = text[2 * i + 1];
        if (!HexDigitValue(high)) {
            return 2 * i;
        }
        if (!HexDigitValue(low)) {
            return 2 * i + 1;
        }
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return 2 * bytes.size();
}

const char* SumHexPairs(const char* text, const char* end, unsigned& sum)
{
    const std::array<std::uint16_t, 65536>& pairs = PairTable();
    // Four pairs a round: the first pair that is not two digits ends the run.
    while (end - text >= 8) {
        const unsigned a = PairAt(pairs, text);
        const unsigned b = PairAt(pairs, text + 2);
        const unsigned c = PairAt(pairs, text + 4);
        const unsigned d = PairAt(pairs, text + 6);
        // A good pair is at most 0xFF and a bad one is 0x100, so one comparison of the OR covers
        // all four. Nothing of this round has been added yet; the loop below picks up the good
        // pairs that stand before the bad one.
        if ((a | b | c | d) > 0xFF) {
            break;
        }
        sum += a + b + c + d;
        text += 8;
    }
    while (end - text >= 2) {
        const unsigned byte = PairAt(pairs, text);
        if (byte > 0xFF) {
            break;
        }
        sum += byte;
        text += 2;
    }
    return text;
}

void EncodeParamBlock(ParamBlock& rec, char* text)
{
    ParamWireBytes wire = ToWireBytes(rec);
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < kParamBlockSize; ++i) {
        sum += wire[i];
    }
    // Brings the sum of all 257 bytes to 0 modulo 256: a sum of 1000 leaves 232, so the checksum
    // is 24. The outer modulo turns 256 into 0 when the sum is already a multiple of 256.
    rec.BlockChecksum = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    wire[kParamBlockSize - 1] = rec.BlockChecksum;
    EncodeHex(wire, text);
}

ParamDecodeResult DecodeParamBlock(const char* text, ParamBlock& rec)
{
    ParamWireBytes wire;
    const std::size_t read = DecodeHex(text, wire);
    if (read != kParamTextLength) {
        return {false, read, false};
    }
    unsigned sum = 0;
    for (const std::uint8_t byte : wire) {
        sum += byte;
    }
    // A half-decoded record is worth nothing to anyone: only a fully decoded one is stored.
    rec = FromWireBytes(wire);
    ParamDecodeResult result;
    result.checksumValid = sum % 256 == 0;
    return result;
}

} // namespace mmp
