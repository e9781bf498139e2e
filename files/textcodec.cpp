#include "textcodec.h"

#include "codepage.h"

#include <string>

namespace mmp {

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
        return mark.encoding == TextEncoding::Ansi ? AnsiToUtf8(body) : codepage::DecodeUtf8(body);
    case TextEncoding::Utf16LE:
        return codepage::DecodeUtf16(body, false);
    case TextEncoding::Utf16BE:
        return codepage::DecodeUtf16(body, true);
    }
    return {};
}

std::string AnsiToUtf8(std::string_view ansi)
{
    if (IsAscii(ansi)) {
        return std::string(ansi);
    }
    return codepage::DecodeAnsi(ansi);
}

std::string Utf8ToAnsi(std::string_view utf8)
{
    if (IsAscii(utf8)) {
        return std::string(utf8);
    }
    return codepage::EncodeAnsi(utf8);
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
