#include "codepage.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>
#include <string>

namespace mmp::codepage {
namespace {

class Iconv
{
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " +
                                     to);
        }
    }
    ~Iconv() { iconv_close(m_cd); }
    // Back to the initial state, after a conversion that stopped short.
    void Reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts as much as it can; on return, errno tells why it stopped (0 when done).
    int Convert(std::string_view& in, std::string& out)
    {
        char* inPtr = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        int error = 0;
        while (true) {
            const std::size_t used = out.size();
            out.resize(used + inLeft * 2 + 16);
            char* outPtr = out.data() + used;
            std::size_t outLeft = out.size() - used;
            const std::size_t result = iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft);
            error = result == static_cast<std::size_t>(-1) ? errno : 0;
            out.resize(out.size() - outLeft);
            if (error != E2BIG) {
                break;
            }
        }
        in = std::string_view(inPtr, inLeft);
        return error;
    }

private:
    iconv_t m_cd;
};

void AppendUtf8(std::string& out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else {
        out += static_cast<char>(0xC0 | codePoint >> 6);
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// iconv's name of a Windows code page.
std::string IconvName(unsigned codePage)
{
    if (codePage == 65001) {
        return "UTF-8";
    }
    if (codePage >= 1250 && codePage <= 1258) {
        return "WINDOWS-" + std::to_string(codePage);
    }
    return "CP" + std::to_string(codePage);
}

// c1: a byte that iconv refuses from 0x80 to 0x9F is the C1 control of its value.
std::string Decode(const char* from, std::string_view in, std::size_t unit, bool c1 = false)
{
    Iconv cd("UTF-8", from);
    std::string out;
    out.reserve(in.size() + in.size() / 2);
    while (true) {
        const int error = cd.Convert(in, out);
        if (error == 0 || in.empty()) {
            return out;
        }
        if (error == EINVAL || in.size() < unit) {
            out += kReplacement; // a sequence cut off by the end of the text
            return out;
        }
        const auto bad = static_cast<unsigned char>(in.front());
        if (unit == 1 && c1 && IsC1(bad)) {
            AppendUtf8(out, bad);
        } else {
            out += kReplacement;
        }
        in.remove_prefix(unit);
    }
}

} // namespace

std::string DecodeUtf8(std::string_view bytes)
{
    return Decode("UTF-8", bytes, 1);
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian)
{
    return Decode(bigEndian ? "UTF-16BE" : "UTF-16LE", bytes, 2);
}

bool Supported(unsigned codePage)
{
    if (codePage == 0) {
        return false;
    }
    const std::string name = IconvName(codePage);
    const iconv_t from = iconv_open("UTF-8", name.c_str());
    const iconv_t to = iconv_open(name.c_str(), "UTF-8");
    const auto invalid = reinterpret_cast<iconv_t>(-1);
    const bool both = from != invalid && to != invalid;
    if (from != invalid) {
        iconv_close(from);
    }
    if (to != invalid) {
        iconv_close(to);
    }
    return both;
}

// iconv has no MaxCharSize: a code page of longer characters has bytes that only begin one,
// which iconv, given such a byte alone, calls an incomplete sequence.
bool SingleByte(unsigned codePage)
{
    if (codePage == 65001 || !Supported(codePage)) {
        return false;
    }
    Iconv cd("UTF-8", IconvName(codePage).c_str());
    for (unsigned value = 0x80; value <= 0xFF; ++value) {
        const char byte = static_cast<char>(value);
        std::string_view in(&byte, 1);
        std::string out;
        if (cd.Convert(in, out) == EINVAL) {
            return false;
        }
        cd.Reset();
    }
    return true;
}

unsigned SystemAnsiCodePage()
{
    return kWindows1252;
}

std::string DecodeAnsi(std::string_view ansi, unsigned codePage)
{
    return Decode(IconvName(codePage).c_str(), ansi, 1, codePage != 65001);
}

std::string EncodeAnsi(std::string_view utf8, unsigned codePage)
{
    const std::string name = IconvName(codePage);
    Iconv cd(name.c_str(), "UTF-8");
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty() && cd.Convert(utf8, out) != 0 && !utf8.empty()) {
        const auto lead = static_cast<unsigned char>(utf8.front());
        const std::size_t length = std::min(Utf8SequenceLength(lead), utf8.size());
        // A C1 control travels as the byte of its value where the code page leaves that byte
        // undefined (U+0081 in Windows-1252).
        const auto value = length == 2 ? static_cast<unsigned char>(utf8[1]) : 0u;
        if (lead == 0xC2 && IsC1(value) && codePage != 65001 &&
            DecodeAnsi(std::string(1, static_cast<char>(value)), codePage) == utf8.substr(0, 2)) {
            out += utf8[1];
        } else {
            out += '?';
        }
        utf8.remove_prefix(length);
    }
    return out;
}

} // namespace mmp::codepage
