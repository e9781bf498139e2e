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

// A byte that a single-byte code page leaves undefined (0x81 in Windows-1252, 0x98 in
// Windows-1251) is the C1 control of the same value, in both directions: Windows' own tables
// map them so, and iconv, which refuses them, is made to agree.
inline bool IsC1(unsigned value)
{
    return value >= 0x80 && value <= 0x9F;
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
// Windows-1252, the code page of the PCs the meters are written from.
inline constexpr unsigned kWindows1252 = 1252;

// Whether this build can convert the Windows code page (1250, 1251, 1252, ...; 65001 is UTF-8).
bool Supported(unsigned codePage);
// Whether the code page holds every character in one byte (GetCPInfo's MaxCharSize 1 on
// Windows); false for UTF-8, 932, 936, 949, 950, ... and for one this build cannot convert.
bool SingleByte(unsigned codePage);
// The system's ANSI code page: GetACP() on Windows; elsewhere Windows-1252.
unsigned SystemAnsiCodePage();
std::string DecodeAnsi(std::string_view ansi, unsigned codePage);
// Each character that the code page cannot hold, and each invalid sequence with the bytes its
// lead byte announces, becomes one '?'.
std::string EncodeAnsi(std::string_view utf8, unsigned codePage);

} // namespace mmp::codepage
