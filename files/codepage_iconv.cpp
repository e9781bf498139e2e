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

std::string Decode(const char* from, std::string_view in, std::size_t unit)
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
        if (unit == 1 && IsUndefinedAnsi(bad) && std::string_view(from) == "WINDOWS-1252") {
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

std::string DecodeAnsi(std::string_view ansi)
{
    return Decode("WINDOWS-1252", ansi, 1);
}

std::string EncodeAnsi(std::string_view utf8)
{
    Iconv cd("WINDOWS-1252", "UTF-8");
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty() && cd.Convert(utf8, out) != 0 && !utf8.empty()) {
        const auto lead = static_cast<unsigned char>(utf8.front());
        const std::size_t length = std::min(Utf8SequenceLength(lead), utf8.size());
        // U+0081 and its four kin travel as the byte of the same value.
        if (lead == 0xC2 && length == 2 && IsUndefinedAnsi(static_cast<unsigned char>(utf8[1]))) {
            out += utf8[1];
        } else {
            out += '?';
        }
        utf8.remove_prefix(length);
    }
    return out;
}

} // namespace mmp::codepage
