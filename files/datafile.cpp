#include "datafile.h"

#include "fileio.h"
#include "textcodec.h"

#include <utility>
#include <vector>

namespace mmp {

DataRecordList::DataRecordList(const std::vector<std::string>& lines) : m_count(lines.size())
{
    for (const std::string& line : lines) {
        m_lines.emplace_back(m_text.size(), line.size());
        m_text += line;
    }
}

std::string_view DataRecordList::operator[](std::size_t index) const
{
    const std::string_view text(m_text);
    if (m_starts.empty()) {
        return text.substr(m_lines[index].first, m_lines[index].second);
    }
    const auto lineEnd = [&text](std::size_t from) {
        while (from < text.size() && text[from] != '\r' && text[from] != '\n') {
            ++from;
        }
        return from;
    };
    std::size_t begin = m_starts[index / kStride];
    for (std::size_t skip = index % kStride; skip > 0; --skip) {
        begin = lineEnd(begin);
        begin += text.compare(begin, 2, "\r\n") == 0 ? 2 : 1;
    }
    return text.substr(begin, lineEnd(begin) - begin);
}

namespace {

// Where each line from the second on stands in the file's text, as the reader passes it; the last
// is no record, and is dropped once the file has passed.
class RecordPlaces final : public DataFileRecordSink
{
public:
    void Take(const DataFileRecordLine& line) override
    {
        // The first line is checked but never sent.
        if (line.line == 1) {
            return;
        }
        if (count % DataRecordList::kStride == 0) {
            starts.push_back(line.offset);
        }
        ++count;
    }

    std::vector<std::size_t> starts; // of every kStride-th line from the second on
    std::size_t count = 0;
};

} // namespace

std::string DescribeDataFileFault(DataFileFault fault, std::size_t lineCount)
{
    switch (fault) {
    case DataFileFault::BadLine:
        return "a line must be ':' followed by hexadecimal digits";
    case DataFileFault::TooFewLines:
    case DataFileFault::WrongLineCount:
        return std::to_string(lineCount) +
               " lines, but a data file has 4 n + 2 lines: 6, 10, 14, ...";
    case DataFileFault::RecordTooLong:
        return "a record longer than the " + std::to_string(kMaxRecordLength) +
               " characters the meter takes";
    case DataFileFault::None:
        break;
    }
    return {};
}

DataFileCheck CheckDataFile(std::string bytes)
{
    RecordPlaces records;
    DataFileReader reader(&records);
    reader.Feed(bytes);
    const DataFileVerdict verdict = reader.Finish();
    switch (verdict.fault) {
    case DataFileFault::None:
        break;
    case DataFileFault::TooFewLines:
    case DataFileFault::WrongLineCount:
        return {verdict.fault, 0, std::nullopt, verdict.lineCount};
    case DataFileFault::BadLine:
    case DataFileFault::RecordTooLong:
        return {verdict.fault, verdict.line, std::nullopt};
    }
    // The last line is no record. Its start may stay: no record is looked for past it.
    --records.count;
    // A file that passed is ASCII once its mark is gone, so its text is its bytes: only UTF-16
    // needs decoding, and the places are in the decoded text.
    const ByteOrderMark mark = DetectByteOrderMark(bytes, TextEncoding::Ansi);
    if (mark.encoding == TextEncoding::Utf16LE || mark.encoding == TextEncoding::Utf16BE) {
        return {DataFileFault::None, 0,
                DataRecordList(DecodeText(std::move(bytes), TextEncoding::Ansi),
                               std::move(records.starts), records.count)};
    }
    for (std::size_t& start : records.starts) {
        start += mark.length;
    }
    return {DataFileFault::None, 0,
            DataRecordList(std::move(bytes), std::move(records.starts), records.count)};
}

DataFileCheck CheckDataFile(const std::filesystem::path& path)
{
    return CheckDataFile(ReadFileBytes(path));
}

} // namespace mmp
