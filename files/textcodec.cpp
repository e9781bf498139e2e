#include "textcodec.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>
#include <string>

namespace mmp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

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

// The five byte values Windows-1252 leaves undefined; Windows maps them to the C1 controls
// of the same number, and so do we, in both directions.
bool IsUndefinedAnsi(unsigned value)
{
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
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

std::size_t Utf8SequenceLength(unsigned char lead)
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

} // namespace

bool IsAscii(std::string_view bytes)
{
    unsigned char any = 0;
    for (const char c : bytes) {
        any |= static_cast<unsigned char>(c);
    }
    return any < 0x80;
}

ByteOrderMark DetectByteOrderMark(std::string_view bytes, TextEncoding fallback)
{
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return {TextEncoding::Utf8, 3};
    }
    if (bytes.starts_with("\xFF\xFE")) {
        return {TextEncoding::Utf16LE, 2};
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return {TextEncoding::Utf16BE, 2};
    }
    return {fallback, 0};
}

std::string DecodeText(std::string bytes, TextEncoding fallback)
{
    const ByteOrderMark mark = DetectByteOrderMark(bytes, fallback);
    const std::string_view body = std::string_view(bytes).substr(mark.length);
    switch (mark.encoding) {
    case TextEncoding::Ansi:
    case TextEncoding::Utf8:
        // ASCII reads the same in both: keep the bytes as they are.
        if (IsAscii(body)) {
            bytes.erase(0, mark.length);
            return bytes;
        }
        return mark.encoding == TextEncoding::Ansi ? AnsiToUtf8(body) : Decode("UTF-8", body, 1);
    case TextEncoding::Utf16LE:
        return Decode("UTF-16LE", body, 2);
    case TextEncoding::Utf16BE:
        return Decode("UTF-16BE", body, 2);
    }
    return {};
}

std::string AnsiToUtf8(std::string_view ansi)
{
    if (IsAscii(ansi)) {
        return std::string(ansi);
    }
    return Decode("WINDOWS-1252", ansi, 1);
}

std::string Utf8ToAnsi(std::string_view utf8)
{
    if (IsAscii(utf8)) {
        return std::string(utf8);
    }
    Iconv cd("WINDOWS-1252", "UTF-8");
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty() && cd.Convert(utf8, out) != 0 && !utf8.empty()) {
        const auto lead = static_cast<unsigned char>(utf8.front());
        const std::size_t length = std::min(Utf8SequenceLength(lead), utf8.size());
        // U+0081 and its four kin travel as the byte of the same value.
        if (lead == 0xC2 && length == 2 &&
            IsUndefinedAnsi(static_cast<unsigned char>(utf8[1]))) {
            out += utf8[1];
        } else {
            out += '?';
        }
        utf8.remove_prefix(length);
    }
    return out;
}

bool LineReader::Next(std::string_view& line)
{
    if (m_pos >= m_text.size()) {
        return false;
    }
    const std::size_t begin = m_pos;
    std::size_t end = begin;
    const std::size_t size = m_text.size();
    const char* text = m_text.data();
    while (end < size && text[end] != '\r' && text[end] != '\n') {
        ++end;
    }
    line = m_text.substr(begin, end - begin);
    m_pos = end;
    if (m_pos < size) {
        if (text[m_pos] == '\r' && m_pos + 1 < size && text[m_pos + 1] == '\n') {
            m_pos += 2;
        } else {
            m_pos += 1;
        }
    }
    return true;
}

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    LineReader reader(text);
    std::string_view line;
    while (reader.Next(line)) {
        lines.emplace_back(line);
    }
    return lines;
}

} // namespace mmp
