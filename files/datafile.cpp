#include "datafile.h"

#include "fileio.h"
#include "strtoint.h"
#include "textcodec.h"

#include <array>

namespace mmp {

DataRecordList::DataRecordList(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        m_lines.emplace_back(m_text.size(), line.size());
        m_text += line;
    }
}

namespace {

constexpr std::array<bool, 256> kHexDigits = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
        table[static_cast<std::size_t>(c + 'a' - 'A')] = true;
    }
    return table;
}();

bool IsRecordLine(std::string_view line)
{
    const std::string_view record = Trim(line);
    if (record.empty() || record.front() != ':') {
        return false;
    }
    for (std::size_t i = 1; i < record.size(); ++i) {
        if (!kHexDigits[static_cast<unsigned char>(record[i])]) {
            return false;
        }
    }
    return true;
}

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
    std::string text = DecodeText(std::move(bytes), TextEncoding::Ansi);
    // Grown as the lines pass, not reserved for every line break up front: a file refused at
    // its first line costs no more than reading it.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    LineReader reader(text);
    std::string_view line;
    std::size_t count = 0;
    while (reader.Next(line)) {
        ++count;
        if (!IsRecordLine(line)) {
            return {DataFileFault::BadLine, count, std::nullopt};
        }
        // The first line is checked but never sent.
        if (count > 1) {
            lines.emplace_back(static_cast<std::size_t>(line.data() - text.data()), line.size());
        }
    }
    if (count < 6) {
        return {DataFileFault::TooFewLines, 0, std::nullopt, count};
    }
    if (count % 4 != 2) {
        return {DataFileFault::WrongLineCount, 0, std::nullopt, count};
    }
    lines.pop_back();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Once trimmed, a record is ASCII only, so its characters are its bytes on the wire.
        const std::string_view record(text.data() + lines[i].first, lines[i].second);
        if (Trim(record).size() > kMaxRecordLength) {
            return {DataFileFault::RecordTooLong, i + 2, std::nullopt};
        }
    }
    return {DataFileFault::None, 0, DataRecordList(std::move(text), std::move(lines))};
}

DataFileCheck CheckDataFile(const std::filesystem::path& path)
{
    return CheckDataFile(ReadFileBytes(path));
}

} // namespace mmp
