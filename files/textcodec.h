#pragma once
// Text as files and the meter hold it, turned into the UTF-8 the program works in and back.
// "ANSI" is Windows-1252, the code page the meter's texts and unmarked data files are in.
// Decoding never fails: what cannot be decoded becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

enum class TextEncoding
{
    Ansi,
    Utf8,
    Utf16LE,
    Utf16BE,
};

struct ByteOrderMark
{
    TextEncoding encoding;
    std::size_t length; // 0 when the text has no mark
};

// Looks for EF BB BF, FF FE, FE FF in this order; without a mark, the fallback.
ByteOrderMark DetectByteOrderMark(std::string_view bytes, TextEncoding fallback);

// The file's text as UTF-8, its mark removed.
std::string DecodeText(std::string bytes, TextEncoding fallback);

std::string AnsiToUtf8(std::string_view ansi);
// Characters that Windows-1252 cannot hold become '?'.
std::string Utf8ToAnsi(std::string_view utf8);

bool IsAscii(std::string_view bytes);

// Splits at CR LF, LF or CR. A break at the very end makes no extra empty line; two breaks
// there make one empty last line.
class LineReader
{
public:
    explicit LineReader(std::string_view text) : m_text(text) {}
    bool Next(std::string_view& line);
    std::size_t position() const { return m_pos; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::vector<std::string> SplitLines(std::string_view text);

} // namespace mmp
