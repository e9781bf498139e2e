#include "datafilereader.h"

#include "protocol/meterprotocol.h"
#include "record/paramblock.h"
#include "strtoint.h"
#include "textcodec.h"

namespace mmp {
namespace {

constexpr bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Trimmed as Trim() trims the line: its line end has ended it first.
constexpr bool IsBlank(char c)
{
    return IsTrimmed(c) && !IsLineEnd(c);
}

bool IsHexDigit(char c)
{
    return HexDigitValue(c);
}

} // namespace

DataFileReader::DataFileReader(DataFileRecordSink* sink, Extent extent)
    : m_sink(sink), m_extent(extent)
{
}

void DataFileReader::Feed(std::string_view bytes)
{
    if (m_decided) {
        return;
    }
    switch (m_mode) {
    case Mode::Undecided:
        if (m_pending.empty()) {
            // The whole start at hand: nothing to copy.
            Decide(bytes, false);
        } else {
            m_pending.append(bytes);
            Decide(std::string(std::move(m_pending)), false);
        }
        break;
    case Mode::Utf16:
        m_pending.append(bytes);
        break;
    case Mode::Bytes:
        FeedBytes(bytes);
        break;
    }
}

// The byte-order mark, tested in DecodeText's order, needs the first three bytes.
void DataFileReader::Decide(std::string_view start, bool final)
{
    if (start.size() < 3 && !final) {
        m_pending.assign(start);
        return;
    }
    m_pending.clear();
    const ByteOrderMark mark = DetectByteOrderMark(start, TextEncoding::Ansi);
    if (mark.encoding == TextEncoding::Utf16LE || mark.encoding == TextEncoding::Utf16BE) {
        m_mode = Mode::Utf16;
        m_pending.assign(start);
        return;
    }
    // ANSI and UTF-8 are read byte for byte: their line ends are the same bytes, and a byte
    // above 127 spoils its line in either reading, since no such character is a digit or is
    // trimmed.
    m_mode = Mode::Bytes;
    FeedBytes(start.substr(mark.length));
}

void DataFileReader::FeedBytes(std::string_view bytes)
{
    const std::size_t base = m_fed;
    m_fed += bytes.size();
    const char* const first = bytes.data();
    const char* begin = first;
    const char* const end = begin + bytes.size();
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
        while (lineEnd != end && !IsLineEnd(*lineEnd)) {
            ++lineEnd;
        }
        m_pending.append(begin, lineEnd);
        if (lineEnd == end) {
            return;
        }
        Lines(m_pending.data(), m_pending.data() + m_pending.size(), m_pendingOffset, true);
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
    const char* rest = Lines(begin, end, base + static_cast<std::size_t>(begin - first), false);
    m_pendingOffset = base + static_cast<std::size_t>(rest - first);
    m_pending.assign(rest, end);
}

// One pass: the digits are read while the line end is looked for, and a line's end is its first
// CR or LF. A line cut off by the end of the piece is left for the next piece.
const char* DataFileReader::Lines(const char* begin, const char* end, std::size_t offset,
                                  bool final)
{
    const char* p = begin;
    while (p != end && !m_decided) {
        const char* q = p;
        while (q != end && IsBlank(*q)) {
            ++q;
        }
        const char* const colon = q;
        const char* digitsEnd = q;
        unsigned sum = 0;
        bool good = q != end && *q == ':';
        if (good) {
            const char* digit = SumHexPairs(q + 1, end, sum);
            if (digit != end && IsHexDigit(*digit)) {
                ++digit; // an odd digit at the end
            }
            digitsEnd = q = digit;
            while (q != end && IsBlank(*q)) {
                ++q;
            }
            good = q == end || IsLineEnd(*q);
        }
        while (q != end && !IsLineEnd(*q)) {
            ++q;
        }
        if (q == end && !final) {
            return p;
        }
        const std::size_t line = ++m_verdict.lineCount;
        if (good) {
            Record(line, offset + static_cast<std::size_t>(p - begin), p, q, colon, digitsEnd, sum);
        } else if (m_verdict.fault == DataFileFault::None) {
            m_verdict.fault = DataFileFault::BadLine;
            m_verdict.line = line;
            m_decided = m_extent == Extent::ToFirstBadLine;
        }
        if (q == end) {
            break;
        }
        p = q + 1;
        if (*q == '\r') {
            if (p == end) {
                m_skipLineFeed = !final;
            } else if (*p == '\n') {
                ++p;
            }
        }
    }
    return end;
}

void DataFileReader::Record(std::size_t line, std::size_t offset, const char* lineBegin,
                            const char* lineEnd, const char* colon, const char* digitsEnd,
                            unsigned sum)
{
    const auto length = static_cast<std::size_t>(digitsEnd - colon);
    if (length > kMaxRecordLength && line >= 2 && m_firstLong == 0) {
        m_firstLong = line;
    }
    if (m_sink != nullptr) {
        m_sink->Take({line, offset,
                      std::string_view(lineBegin, static_cast<std::size_t>(lineEnd - lineBegin)),
                      std::string_view(colon, length), sum});
    }
}

DataFileVerdict DataFileReader::Finish()
{
    if (m_mode == Mode::Undecided) {
        Decide(std::string(std::move(m_pending)), true);
    }
    if (m_mode == Mode::Utf16) {
        const std::string text = DecodeText(std::move(m_pending), TextEncoding::Ansi);
        Lines(text.data(), text.data() + text.size(), 0, true);
    } else if (!m_pending.empty()) {
        Lines(m_pending.data(), m_pending.data() + m_pending.size(), m_pendingOffset, true);
    }
    // The window's order: the first bad line, then the count of lines, then a record too long
    // to send; the first and last lines are never sent.
    if (m_verdict.fault == DataFileFault::None) {
        if (m_verdict.lineCount < 6) {
            m_verdict.fault = DataFileFault::TooFewLines;
        } else if (m_verdict.lineCount % 4 != 2) {
            m_verdict.fault = DataFileFault::WrongLineCount;
        } else if (m_firstLong != 0 && m_firstLong < m_verdict.lineCount) {
            m_verdict.fault = DataFileFault::RecordTooLong;
            m_verdict.line = m_firstLong;
        }
    }
    const DataFileVerdict verdict = m_verdict;
    *this = DataFileReader(m_sink, m_extent);
    return verdict;
}

} // namespace mmp
