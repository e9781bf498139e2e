#include "codepage.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace mmp::codepage {
namespace {

constexpr UINT kAnsiCodePage = 1252;

bool IsContinuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// One whole sequence of a lead byte and its continuation bytes, as UTF-16 (one or two units);
// empty when the bytes are not well-formed UTF-8 (overlong, a surrogate, beyond U+10FFFF).
std::wstring WidenSequence(std::string_view sequence)
{
    wchar_t units[2];
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sequence.data(),
                                          static_cast<int>(sequence.size()), units, 2);
    return std::wstring(units, static_cast<std::size_t>(std::max(count, 0)));
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    std::string out(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), length,
                                                                 nullptr, 0, nullptr, nullptr)),
                    '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), static_cast<int>(out.size()),
                        nullptr, nullptr);
    return out;
}

} // namespace

// The code-page functions either reject a whole text or replace bad sequences in their own
// way; this walks the text so that each bad byte is replaced as the Unix build does it.
std::string DecodeUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    while (!bytes.empty()) {
        const auto lead = static_cast<unsigned char>(bytes.front());
        if (lead < 0x80) {
            out += bytes.front();
            bytes.remove_prefix(1);
            continue;
        }
        const std::size_t length = Utf8SequenceLength(lead);
        if (length > bytes.size()) {
            const bool cutOff = std::all_of(bytes.begin() + 1, bytes.end(), IsContinuation);
            out += kReplacement;
            if (cutOff) {
                return out;
            }
            bytes.remove_prefix(1);
            continue;
        }
        if (length > 1 && !WidenSequence(bytes.substr(0, length)).empty()) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            out += kReplacement;
            bytes.remove_prefix(1);
        }
    }
    return out;
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian)
{
    const auto unitAt = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<wchar_t>(bigEndian ? first << 8 | second : second << 8 | first);
    };
    const auto isHigh = [](wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto isLow = [](wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    constexpr wchar_t kReplacementUnit = 0xFFFD;

    std::wstring units;
    units.reserve(bytes.size() / 2 + 1);
    std::size_t at = 0;
    for (; at + 2 <= bytes.size(); at += 2) {
        const wchar_t unit = unitAt(at);
        if (isHigh(unit)) {
            if (at + 4 > bytes.size()) {
                break; // cut off by the end of the text
            }
            const wchar_t next = unitAt(at + 2);
            if (isLow(next)) {
                units += unit;
                units += next;
                at += 2;
            } else {
                units += kReplacementUnit;
            }
        } else if (isLow(unit)) {
            units += kReplacementUnit;
        } else {
            units += unit;
        }
    }
    if (at < bytes.size()) {
        units += kReplacementUnit;
    }
    return ToUtf8(units);
}

std::string DecodeAnsi(std::string_view ansi)
{
    if (ansi.empty()) {
        return {};
    }
    // Windows-1252 is one UTF-16 unit per byte. Windows gives the five undefined bytes their C1
    // controls; they are set here too, so that no system's table can change that.
    std::wstring units(ansi.size(), L'\0');
    MultiByteToWideChar(kAnsiCodePage, 0, ansi.data(), static_cast<int>(ansi.size()), units.data(),
                        static_cast<int>(units.size()));
    for (std::size_t i = 0; i < ansi.size(); ++i) {
        const auto byte = static_cast<unsigned char>(ansi[i]);
        if (IsUndefinedAnsi(byte)) {
            units[i] = byte;
        }
    }
    return ToUtf8(units);
}

std::string EncodeAnsi(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const auto lead = static_cast<unsigned char>(utf8.front());
        if (lead < 0x80) {
            out += utf8.front();
            utf8.remove_prefix(1);
            continue;
        }
        const std::size_t length = std::min(Utf8SequenceLength(lead), utf8.size());
        // U+0081 and its four kin travel as the byte of the same value.
        if (lead == 0xC2 && length == 2 && IsUndefinedAnsi(static_cast<unsigned char>(utf8[1]))) {
            out += utf8[1];
            utf8.remove_prefix(length);
            continue;
        }
        const std::wstring units = WidenSequence(utf8.substr(0, length));
        char ansi[2] = {'?', '?'};
        BOOL usedDefault = FALSE;
        // No "best fit": a character that 1252 does not hold is a '?', never a look-alike.
        const int count = units.empty()
                              ? 0
                              : WideCharToMultiByte(kAnsiCodePage, WC_NO_BEST_FIT_CHARS,
                                                    units.data(), static_cast<int>(units.size()),
                                                    ansi, sizeof ansi, "?", &usedDefault);
        out += count == 1 && !usedDefault ? ansi[0] : '?';
        utf8.remove_prefix(length);
    }
    return out;
}

} // namespace mmp::codepage
