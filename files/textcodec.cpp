#include "textcodec.h"

#include "codepage.h"
#include "stream/linklog.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace mmp {

bool IsAscii(std::string_view bytes)
{
    unsigned char any = 0;
    for (const char c : bytes) {
        // OR-ing keeps the top bit once one byte has it, so a single comparison after the loop
        // settles the whole text; empty text counts as ASCII.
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
            // The by-value parameter is reused here, so ASCII text needs no second buffer; a text
            // holding only a mark becomes empty.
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

namespace {

// The code page in use and where it came from, in one word so that it is read whole: the code
// page in the low 16 bits, its CodePageSource above them; 0: not chosen yet.
std::atomic<unsigned> g_codePage{0};
std::atomic<SystemCodePageQuery> g_systemQuery{nullptr};

unsigned Packed(unsigned codePage, CodePageSource source)
{
    return codePage | static_cast<unsigned>(source) << 16;
}

unsigned SystemCodePage()
{
    const SystemCodePageQuery query = g_systemQuery;
    return query != nullptr ? query() : codepage::SystemAnsiCodePage();
}

// Chosen when first asked, and said then: once in a run.
unsigned InUse()
{
    unsigned packed = g_codePage;
    if (packed == 0) {
        const CodePageChoice choice = DefaultCodePageChoice();
        unsigned none = 0;
        if (g_codePage.compare_exchange_strong(none, Packed(choice.codePage, choice.source)) &&
            choice.source == CodePageSource::MultiByteSystem) {
            LinkLog("ANSI code page: the system's (%s) has characters of more than one byte, "
                    "the meter's text one byte each: %s in its place (MMP_CODE_PAGE or dlmx "
                    "--code-page chooses another)",
                    CodePageName(choice.system).c_str(), CodePageName(choice.codePage).c_str());
        }
        packed = g_codePage;
    }
    return packed;
}

} // namespace

std::optional<unsigned> ParseCodePage(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit, so "1251x" leaves end short of the text's end and is
    // refused, as are blanks, signs and overflow.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        !codepage::Supported(value)) {
        return std::nullopt;
    }
    return value;
}

CodePageChoice DefaultCodePageChoice()
{
    const unsigned system = SystemCodePage();
    const char* chosen = std::getenv(kCodePageVariable);
    if (chosen != nullptr) {
        if (const auto codePage = ParseCodePage(chosen)) {
            return {*codePage, CodePageSource::Environment, system};
        }
    }
    if (!codepage::SingleByte(system)) {
        return {codepage::kWindows1252, CodePageSource::MultiByteSystem, system};
    }
    return {system, CodePageSource::System, system};
}

unsigned DefaultAnsiCodePage()
{
    return DefaultCodePageChoice().codePage;
}

unsigned AnsiCodePage()
{
    return InUse() & 0xFFFF;
}

CodePageChoice AnsiCodePageChoice()
{
    const unsigned packed = InUse();
    return {packed & 0xFFFF, static_cast<CodePageSource>(packed >> 16), SystemCodePage()};
}

void SetSystemCodePageQuery(SystemCodePageQuery query)
{
    g_systemQuery = query;
    g_codePage = 0;
}

bool SetAnsiCodePage(unsigned codePage)
{
    if (codePage > 0xFFFF || !codepage::Supported(codePage)) {
        return false;
    }
    g_codePage = Packed(codePage, CodePageSource::Chosen);
    return true;
}

std::string CodePageName(unsigned codePage)
{
    return (codePage >= 1250 && codePage <= 1258 ? "Windows-" : "code page ") +
           std::to_string(codePage);
}

std::string AnsiToUtf8(std::string_view ansi)
{
    return AnsiToUtf8(ansi, AnsiCodePage());
}

std::string Utf8ToAnsi(std::string_view utf8)
{
    return Utf8ToAnsi(utf8, AnsiCodePage());
}

// ASCII reads the same in every ANSI code page the meters meet.
std::string AnsiToUtf8(std::string_view ansi, unsigned codePage)
{
    if (IsAscii(ansi)) {
        return std::string(ansi);
    }
    return codepage::DecodeAnsi(ansi, codePage);
}

std::string Utf8ToAnsi(std::string_view utf8, unsigned codePage)
{
    if (IsAscii(utf8)) {
        return std::string(utf8);
    }
    return codepage::EncodeAnsi(utf8, codePage);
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
    // The line is a view into the reader's text, valid only while that text's storage lives.
    line = m_text.substr(begin, end - begin);
    m_pos = end;
    if (m_pos < size) {
        // CR LF counts as one break: in "a\r\nb" the first call stops at 1 and moves to 3. With
        // "a\n" the position reaches the size, so the next call returns false.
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
        // Copies each line, so the result may outlive the text.
        lines.emplace_back(line);
    }
    return lines;
}

} // namespace mmp
