#pragma once
// Text as files and the meter hold it, turned into the UTF-8 the program works in and back.
// "ANSI" is the code page the meter's texts and unmarked data files are in: the system's ANSI
// code page on Windows (GetACP), Windows-1252 elsewhere. The meter's 49-byte Info text and its
// display hold one byte for each character: a system code page of longer characters (UTF-8,
// 932, ...) gives way to Windows-1252, and the link's log says so once. A meter written from a
// PC with another code page is read with that one: MMP_CODE_PAGE in the environment, or
// SetAnsiCodePage (dlmx --code-page).
// Decoding never fails: what cannot be decoded becomes U+FFFD.

#include <cstddef>
#include <optional>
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

// The environment variable that chooses the code page.
inline constexpr const char* kCodePageVariable = "MMP_CODE_PAGE";

// The code page a text names ("1251"), when this build can convert it.
std::optional<unsigned> ParseCodePage(std::string_view text);

// Where the code page in use comes from.
enum class CodePageSource
{
    Chosen,          // SetAnsiCodePage (dlmx --code-page)
    Environment,     // MMP_CODE_PAGE
    System,          // the system's ANSI code page
    MultiByteSystem, // Windows-1252, in place of the system's, which has longer characters
};

struct CodePageChoice
{
    unsigned codePage = 0;
    CodePageSource source = CodePageSource::System;
    unsigned system = 0; // the system's ANSI code page
};

// MMP_CODE_PAGE when it names a code page this build can convert, otherwise the system's when
// it is a single-byte one, otherwise Windows-1252.
CodePageChoice DefaultCodePageChoice();
unsigned DefaultAnsiCodePage();
// The code page in use: chosen by SetAnsiCodePage, otherwise DefaultAnsiCodePage() as it was
// when first asked (that first time writes the line of the link's log that says when the
// system's gave way).
unsigned AnsiCodePage();
CodePageChoice AnsiCodePageChoice();
// The question "which is the system's ANSI code page" (GetACP on Windows, Windows-1252
// elsewhere) answered by query instead, for the tests of PCs with other code pages; nullptr
// asks the system again. Either forgets the code page in use, which is chosen afresh when next
// asked. Before other threads convert text.
using SystemCodePageQuery = unsigned (*)();
void SetSystemCodePageQuery(SystemCodePageQuery query);
// False, and nothing changes, for a code page this build cannot convert (or above 65535, which
// no Windows code page is). At the program's start, before other threads convert text.
bool SetAnsiCodePage(unsigned codePage);

// How messages name a code page: "Windows-1251", or "code page 932".
std::string CodePageName(unsigned codePage);

// In AnsiCodePage().
std::string AnsiToUtf8(std::string_view ansi);
// Characters that the code page cannot hold become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi, unsigned codePage);
std::string Utf8ToAnsi(std::string_view utf8, unsigned codePage);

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
