#include "codepage.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace mmp::codepage {
namespace {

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

bool Supported(unsigned codePage)
{
    CPINFO info;
    return codePage != 0 && GetCPInfo(codePage, &info) != 0;
}

bool SingleByte(unsigned codePage)
{
    CPINFO info;
    return codePage != 0 && GetCPInfo(codePage, &info) != 0 && info.MaxCharSize == 1;
}

unsigned SystemAnsiCodePage()
{
    return GetACP();
}

std::string DecodeAnsi(std::string_view ansi, unsigned codePage)
{
    if (ansi.empty()) {
        return {};
    }
    if (codePage == CP_UTF8) {
        return DecodeUtf8(ansi);
    }
    // No ANSI code page makes more UTF-16 units than bytes.
    std::wstring units(ansi.size(), L'\0');
    const int count = MultiByteToWideChar(codePage, 0, ansi.data(), static_cast<int>(ansi.size()),
                                          units.data(), static_cast<int>(units.size()));
    units.resize(static_cast<std::size_t>(std::max(count, 0)));
    // Windows gives the bytes a single-byte code page leaves undefined their C1 controls; they
    // are set here too, so that no system's table can change that.
    CPINFO info;
    if (GetCPInfo(codePage, &info) != 0 && info.MaxCharSize == 1 && units.size() == ansi.size()) {
        for (std::size_t i = 0; i < ansi.size(); ++i) {
            const auto byte = static_cast<unsigned char>(ansi[i]);
            if (IsC1(byte) && (units[i] == 0xFFFD || units[i] == L'?')) {
                units[i] = byte;
            }
        }
    }
    return ToUtf8(units);
}

std::string EncodeAnsi(std::string_view utf8, unsigned codePage)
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
        const std::wstring units = WidenSequence(utf8.substr(0, length));
        if (codePage == CP_UTF8) {
            out += units.empty() ? std::string("?") : std::string(utf8.substr(0, length));
            utf8.remove_prefix(length);
            continue;
        }
        char ansi[4] = {};
        BOOL usedDefault = FALSE;
        // No "best fit": a character that the code page does not hold is a '?', never a
        // look-alike; and what comes out must read back as the same character.
        const int count = units.empty()
                              ? 0
                              : WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, units.data(),
                                                    static_cast<int>(units.size()), ansi,
                                                    sizeof ansi, "?", &usedDefault);
        const std::string bytes(ansi, static_cast<std::size_t>(std::max(count, 0)));
        const bool held =
            count > 0 && !usedDefault && DecodeAnsi(bytes, codePage) == utf8.substr(0, length);
        out += held ? bytes : std::string("?");
        utf8.remove_prefix(length);
    }
    return out;
}

} // namespace mmp::codepage
