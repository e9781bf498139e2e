#pragma once
// The one reading of an Intel HEX data file's lines: in one pass over the bytes as they are read,
// in pieces of any size, without keeping the file, so that a large file costs little more than
// reading it. The window's check (datafile.h) and dlmx check both take their verdict from it;
// only the outward form of the lines is examined, never what the records mean.

#include <cstddef>
#include <string>
#include <string_view>

namespace mmp {

enum class DataFileFault
{
    None,
    BadLine,        // a line that is not ':' followed by hexadecimal digits, once trimmed
    TooFewLines,    // fewer than 6 lines
    WrongLineCount, // the number of lines divided by 4 does not leave 2
    RecordTooLong,  // a record longer than kMaxRecordLength: it could not be sent
};

// A line that is ':' followed by hexadecimal digits once trimmed, as the reader passes it. The
// views last only as long as the call that hands them over.
struct DataFileRecordLine
{
    std::size_t line = 0;    // 1-based
    std::size_t offset = 0;  // where the line begins in the file's text: after the byte-order
                             // mark, and in UTF-8 when the file is UTF-16
    std::string_view text;   // the whole line, untrimmed, without its line end
    std::string_view record; // trimmed: ':' and the digits
    unsigned sum = 0;        // of the bytes the digits spell, pair by pair
};

// Whoever wants the records as well as the verdict.
class DataFileRecordSink
{
public:
    virtual void Take(const DataFileRecordLine& line) = 0;

protected:
    ~DataFileRecordSink() = default;
};

struct DataFileVerdict
{
    DataFileFault fault = DataFileFault::None;
    std::size_t line = 0;      // 1-based line of a BadLine or RecordTooLong fault
    std::size_t lineCount = 0; // the lines read: up to the bad line when the reading stops there

    bool ok() const { return fault == DataFileFault::None; }
};

// Takes a file's bytes in pieces of any size, in order. A byte-order mark selects the encoding,
// otherwise the ANSI code page, as for every text file the program reads.
class DataFileReader
{
public:
    enum class Extent
    {
        ToFirstBadLine, // the verdict is all there is to know: reading ends at a bad line
        WholeFile,      // every line is read and handed over, whatever came before
    };

    explicit DataFileReader(DataFileRecordSink* sink = nullptr,
                            Extent extent = Extent::ToFirstBadLine);

    void Feed(std::string_view bytes);
    DataFileVerdict Finish();

private:
    enum class Mode
    {
        Undecided, // fewer than three bytes seen: the byte-order mark is still open
        Bytes,     // ANSI or UTF-8: the lines are the bytes' lines
        Utf16,     // kept whole and decoded at the end
    };

    void Decide(std::string_view start, bool final);
    void FeedBytes(std::string_view bytes);
    // Handles the complete lines of [begin, end), whose first byte stands at offset in the text,
    // and returns where the unfinished last one begins (end when final).
    const char* Lines(const char* begin, const char* end, std::size_t offset, bool final);
    void Record(std::size_t line, std::size_t offset, const char* lineBegin, const char* lineEnd,
                const char* colon, const char* digitsEnd, unsigned sum);

    DataFileRecordSink* m_sink;
    Extent m_extent;
    Mode m_mode = Mode::Undecided;
    std::string m_pending;           // an unfinished line, or the undecided start, or UTF-16 text
    std::size_t m_pendingOffset = 0; // where the unfinished line begins in the text
    std::size_t m_fed = 0;           // the text's bytes handed to FeedBytes so far
    bool m_skipLineFeed = false;     // the last piece ended in CR: an LF after it ends nothing
    bool m_decided = false;          // the verdict can no longer change: what comes is ignored
    std::size_t m_firstLong = 0;     // the first line from line 2 on that is too long to send
    DataFileVerdict m_verdict;
};

} // namespace mmp
