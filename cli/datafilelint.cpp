#include "datafilelint.h"

#include "files/fileio.h"
#include "files/textcodec.h"
#include "protocol/meterprotocol.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace mmp {
namespace {

// A hexadecimal digit's value, 0xFF for any other byte.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xFF);
    for (int c = 0; c < 10; ++c) {
        table[static_cast<std::size_t>('0' + c)] = static_cast<std::uint8_t>(c);
    }
    for (int c = 0; c < 6; ++c) {
        table[static_cast<std::size_t>('A' + c)] = static_cast<std::uint8_t>(10 + c);
        table[static_cast<std::size_t>('a' + c)] = static_cast<std::uint8_t>(10 + c);
    }
    return table;
}();

// Two characters as they lie in memory -> the byte they spell, or 0x100 and more when either is
// not a hexadecimal digit: one look-up per byte of the record.
const std::array<std::uint16_t, 65536>& PairTable()
{
    static const auto table = [] {
        auto pairs = std::make_unique<std::array<std::uint16_t, 65536>>();
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                const unsigned char text[2] = {static_cast<unsigned char>(first),
                                               static_cast<unsigned char>(second)};
                std::uint16_t key;
                std::memcpy(&key, text, 2);
                const unsigned high = kHexValue[first];
                const unsigned low = kHexValue[second];
                (*pairs)[key] =
                    static_cast<std::uint16_t>((high | low) > 15 ? 0x100 : high << 4 | low);
            }
        }
        return pairs;
    }();
    return *table;
}

std::uint16_t PairKey(const unsigned char* text)
{
    std::uint16_t key;
    std::memcpy(&key, text, 2);
    return key;
}

constexpr bool IsLineEnd(unsigned char c)
{
    return c == '\r' || c == '\n';
}

// Trimmed like Trim(): every code up to 32, line ends aside (they end the line first).
constexpr bool IsBlank(unsigned char c)
{
    return c <= 32 && !IsLineEnd(c);
}

// Byte count, two address bytes, type, checksum.
constexpr std::size_t kRecordOverhead = 5;
constexpr std::size_t kHighestRecordType = 5; // start linear address
constexpr std::size_t kEndOfFileType = 1;
constexpr std::size_t kReadSize = std::size_t{1} << 20;

} // namespace

std::string WarningText(const DataFileWarning& warning)
{
    char text[160];
    switch (warning.kind) {
    case DataFileWarning::Kind::Checksum:
        std::snprintf(text, sizeof text, "record checksum is 0x%02zX; its other bytes want 0x%02zX",
                      warning.a, warning.b);
        break;
    case DataFileWarning::Kind::ByteCount:
        std::snprintf(text, sizeof text,
                      "byte count 0x%02zX (%zu) does not match the %zu data bytes on the line",
                      warning.a, warning.a, warning.b);
        break;
    case DataFileWarning::Kind::OddDigits:
        std::snprintf(text, sizeof text,
                      "byte count does not match the line: %zu hexadecimal digits are not whole "
                      "bytes",
                      warning.a);
        break;
    case DataFileWarning::Kind::TooShort:
        std::snprintf(text, sizeof text,
                      "byte count does not match the line: %zu bytes are fewer than a record's "
                      "byte count, address, type and checksum",
                      warning.a);
        break;
    case DataFileWarning::Kind::UnknownType:
        std::snprintf(text, sizeof text, "unknown record type 0x%02zX", warning.a);
        break;
    case DataFileWarning::Kind::NoEndOfFile:
        std::snprintf(text, sizeof text, "no end-of-file record (type 01)");
        break;
    case DataFileWarning::Kind::LongerThanMeterTakes:
        std::snprintf(text, sizeof text,
                      "record of %zu characters is longer than the meter takes (%zu)", warning.a,
                      kMaxRecordLength);
        break;
    }
    return text;
}

void DataFileLinter::Feed(std::string_view bytes)
{
    if (m_mode == Mode::Undecided) {
        m_pending.append(bytes);
        Decide(false);
        return;
    }
    if (m_mode == Mode::Utf16) {
        m_pending.append(bytes);
        return;
    }
    FeedBytes(bytes);
}

// The byte-order mark, tested in CheckDataFile's order, needs the first three bytes.
void DataFileLinter::Decide(bool final)
{
    if (m_pending.size() < 3 && !final) {
        return;
    }
    const ByteOrderMark mark = DetectByteOrderMark(m_pending, TextEncoding::Ansi);
    if (mark.encoding == TextEncoding::Utf16LE || mark.encoding == TextEncoding::Utf16BE) {
        m_mode = Mode::Utf16;
        return;
    }
    // ANSI and UTF-8 are read byte for byte: their line ends are the same bytes, and a byte
    // above 127 spoils its line in either reading, since no such character is a digit or is
    // trimmed.
    m_mode = Mode::Bytes;
    std::string start = std::move(m_pending);
    m_pending.clear();
    FeedBytes(std::string_view(start).substr(mark.length));
}

void DataFileLinter::FeedBytes(std::string_view bytes)
{
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    if (begin == end) {
        return;
    }
    if (m_skipLineFeed) {
        m_skipLineFeed = false;
        if (*begin == '\n') {
            ++begin;
        }
    }
    if (!m_pending.empty()) {
        // Only the rest of the unfinished line is copied, never the whole piece.
        const char* lineEnd = begin;
        while (lineEnd != end && !IsLineEnd(static_cast<unsigned char>(*lineEnd))) {
            ++lineEnd;
        }
        m_pending.append(begin, lineEnd);
        if (lineEnd == end) {
            return;
        }
        Lines(m_pending.data(), m_pending.data() + m_pending.size(), true);
        m_pending.clear();
        begin = lineEnd;
        // The line end itself, CR LF possibly split from this piece's next one.
        if (*begin == '\r') {
            ++begin;
            if (begin == end) {
                m_skipLineFeed = true;
                return;
            }
            if (*begin == '\n') {
                ++begin;
            }
        } else {
            ++begin;
        }
    }
    const char* rest = Lines(begin, end, false);
    m_pending.assign(rest, end);
}

// One pass: the digits are read while the line end is looked for, and a line's end is its
// first CR or LF. A line cut off by the end of the piece is left for the next piece.
const char* DataFileLinter::Lines(const char* begin, const char* end, bool final)
{
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* const stop = reinterpret_cast<const unsigned char*>(end);
    const std::array<std::uint16_t, 65536>& pairs = PairTable();
    while (p != stop) {
        const unsigned char* q = p;
        while (q != stop && IsBlank(*q)) {
            ++q;
        }
        const unsigned char* const colon = q;
        const unsigned char* digitsEnd = q;
        unsigned sum = 0;
        bool good = q != stop && *q == ':';
        if (good) {
            // Two digits at a time, four pairs a round: each pair's byte goes straight into the
            // checksum, and the first pair that is not two digits ends the run.
            const unsigned char* digit = q + 1;
            while (stop - digit >= 8) {
                const unsigned a = pairs[PairKey(digit)];
                const unsigned b = pairs[PairKey(digit + 2)];
                const unsigned c = pairs[PairKey(digit + 4)];
                const unsigned d = pairs[PairKey(digit + 6)];
                if ((a | b | c | d) > 0xFF) {
                    break;
                }
                sum += a + b + c + d;
                digit += 8;
            }
            while (stop - digit >= 2) {
                const unsigned byte = pairs[PairKey(digit)];
                if (byte > 0xFF) {
                    break;
                }
                sum += byte;
                digit += 2;
            }
            if (digit != stop && kHexValue[*digit] < 16) {
                ++digit; // an odd digit at the end
            }
            digitsEnd = q = digit;
            while (q != stop && IsBlank(*q)) {
                ++q;
            }
            good = q == stop || IsLineEnd(*q);
        }
        while (q != stop && !IsLineEnd(*q)) {
            ++q;
        }
        if (q == stop && !final) {
            return reinterpret_cast<const char*>(p);
        }
        const std::size_t line = ++m_lint.lineCount;
        if (good) {
            Record(line, colon, digitsEnd, sum);
        } else if (m_lint.fault == DataFileFault::None) {
            m_lint.fault = DataFileFault::BadLine;
            m_lint.line = line;
        }
        if (q == stop) {
            break;
        }
        p = q + 1;
        if (*q == '\r') {
            if (p == stop) {
                m_skipLineFeed = !final;
            } else if (*p == '\n') {
                ++p;
            }
        }
    }
    return end;
}

// A line that is ':' and hexadecimal digits, once trimmed: what the window lets through, and
// what it does not look at.
void DataFileLinter::Record(std::size_t line, const unsigned char* colon,
                            const unsigned char* digitsEnd, unsigned sum)
{
    const auto length = static_cast<std::size_t>(digitsEnd - colon);
    if (length > kMaxRecordLength) {
        m_lint.warnings.push_back({line, DataFileWarning::Kind::LongerThanMeterTakes, length, 0});
        if (line >= 2 && m_firstLong == 0) {
            m_firstLong = line;
        }
    }
    const std::size_t digits = length - 1;
    if (digits % 2 != 0) {
        m_lint.warnings.push_back({line, DataFileWarning::Kind::OddDigits, digits, 0});
        return;
    }
    const std::size_t bytes = digits / 2;
    if (bytes < kRecordOverhead) {
        m_lint.warnings.push_back({line, DataFileWarning::Kind::TooShort, bytes, 0});
        return;
    }
    const auto byteAt = [colon](std::size_t index) -> std::size_t {
        return std::size_t{kHexValue[colon[1 + 2 * index]]} << 4 | kHexValue[colon[2 + 2 * index]];
    };
    const std::size_t count = byteAt(0);
    if (count != bytes - kRecordOverhead) {
        m_lint.warnings.push_back(
            {line, DataFileWarning::Kind::ByteCount, count, bytes - kRecordOverhead});
    }
    const std::size_t type = byteAt(3);
    if (type > kHighestRecordType) {
        m_lint.warnings.push_back({line, DataFileWarning::Kind::UnknownType, type, 0});
    }
    m_endOfFile = m_endOfFile || type == kEndOfFileType;
    if ((sum & 0xFF) != 0) {
        const std::size_t checksum = byteAt(bytes - 1);
        m_lint.warnings.push_back(
            {line, DataFileWarning::Kind::Checksum, checksum, (checksum - sum) & 0xFF});
    }
}

DataFileLint DataFileLinter::Finish()
{
    if (m_mode == Mode::Undecided) {
        Decide(true);
    }
    if (m_mode == Mode::Utf16) {
        const std::string text = DecodeText(std::move(m_pending), TextEncoding::Ansi);
        m_pending.clear();
        Lines(text.data(), text.data() + text.size(), true);
    } else if (!m_pending.empty()) {
        Lines(m_pending.data(), m_pending.data() + m_pending.size(), true);
        m_pending.clear();
    }
    if (!m_endOfFile) {
        m_lint.warnings.push_back({m_lint.lineCount, DataFileWarning::Kind::NoEndOfFile, 0, 0});
    }
    // CheckDataFile's order: the first bad line, then the count of lines, then a record too
    // long to send; the first and last lines are never sent.
    if (m_lint.fault == DataFileFault::None) {
        if (m_lint.lineCount < 6) {
            m_lint.fault = DataFileFault::TooFewLines;
        } else if (m_lint.lineCount % 4 != 2) {
            m_lint.fault = DataFileFault::WrongLineCount;
        } else if (m_firstLong != 0 && m_firstLong < m_lint.lineCount) {
            m_lint.fault = DataFileFault::RecordTooLong;
            m_lint.line = m_firstLong;
        }
    }
    DataFileLint lint = std::move(m_lint);
    *this = DataFileLinter();
    return lint;
}

DataFileLint LintDataFileBytes(std::string_view bytes)
{
    DataFileLinter linter;
    linter.Feed(bytes);
    return linter.Finish();
}

DataFileLint LintDataFile(const std::filesystem::path& path)
{
    DataFileLinter linter;
    ReadFileInPieces(path, kReadSize, [&linter](std::string_view piece) { linter.Feed(piece); });
    return linter.Finish();
}

} // namespace mmp
