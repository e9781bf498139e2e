#include "datafile.h"

#include "fileio.h"
#include "textcodec.h"

#include <utility>
#include <vector>

namespace mmp {

DataRecordList::DataRecordList(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        m_lines.emplace_back(m_text.size(), line.size());
        m_text += line;
    }
}

namespace {

// Where each record line from the second on stands in the file's text, as the reader passes it;
// the last is no record, and is dropped once the file has passed.
class RecordPlaces final : public DataFileRecordSink
{
public:
    void Take(const DataFileRecordLine& line) override
    {
        // The first line is checked but never sent.
        if (line.line > 1) {
            places.emplace_back(line.offset, line.text.size());
        }
    }

    // Grown as the lines pass, not reserved for every line break up front: a file refused at
    // its first line costs no more than reading it.
    std::vector<std::pair<std::size_t, std::size_t>> places;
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
    records.places.pop_back();
    // A file that passed is ASCII once its mark is gone, so its text is its bytes: only UTF-16
    // needs decoding, and the places are in the decoded text.
    const ByteOrderMark mark = DetectByteOrderMark(bytes, TextEncoding::Ansi);
    if (mark.encoding == TextEncoding::Utf16LE || mark.encoding == TextEncoding::Utf16BE) {
        return {DataFileFault::None, 0,
                DataRecordList(DecodeText(std::move(bytes), TextEncoding::Ansi),
                               std::move(records.places))};
    }
    for (auto& place : records.places) {
        place.first += mark.length;
    }
    return {DataFileFault::None, 0, DataRecordList(std::move(bytes), std::move(records.places))};
}

DataFileCheck CheckDataFile(const std::filesystem::path& path)
{
    return CheckDataFile(ReadFileBytes(path));
}

} // namespace mmp
