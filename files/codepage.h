#pragma once
// The conversions that need the platform's character sets: iconv on Unix, the code-page
// functions on Windows. Both implementations decode alike: an invalid sequence becomes U+FFFD
// and decoding goes on at its next byte (UTF-16: its next unit); a sequence cut off by the end
// of the text becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace mmp::codepage {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The five byte values Windows-1252 leaves undefined; Windows maps them to the C1 controls
// of the same number, and so do we, in both directions.
inline bool IsUndefinedAnsi(unsigned value)
{
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

// The length that a lead byte announces; 1 for a byte that cannot lead.
inline std::size_t Utf8SequenceLength(unsigned char lead)
{
    if (lead < 0xC0) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    return 4;
}

std::string DecodeUtf8(std::string_view bytes);
std::string DecodeUtf16(std::string_view bytes, bool bigEndian);
std::string DecodeAnsi(std::string_view ansi);
// Each character that Windows-1252 cannot hold, and each invalid sequence with the bytes its
// lead byte announces, becomes one '?'.
std::string EncodeAnsi(std::string_view utf8);

} // namespace mmp::codepage
