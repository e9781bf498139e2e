// The data-file check on any bytes: what it accepts must be what the upload can send. The reader
// under it must see the same lines and reach the same verdict whether it is fed the bytes whole
// or in pieces, as dlmx check feeds it a file.
#include "files/datafile.h"
#include "files/datafilereader.h"
#include "files/strtoint.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct SeenLine
{
    std::size_t line;
    std::size_t offset;
    std::string text;
    std::string record;
    unsigned sum;

    bool operator==(const SeenLine&) const = default;
};

class Lines final : public mmp::DataFileRecordSink
{
public:
    void Take(const mmp::DataFileRecordLine& line) override
    {
        seen.push_back(
            {line.line, line.offset, std::string(line.text), std::string(line.record), line.sum});
    }

    std::vector<SeenLine> seen;
};

struct Reading
{
    mmp::DataFileVerdict verdict;
    std::vector<SeenLine> seen;

    bool operator==(const Reading& other) const
    {
        return verdict.fault == other.verdict.fault && verdict.line == other.verdict.line &&
               verdict.lineCount == other.verdict.lineCount && seen == other.seen;
    }
};

Reading Read(std::string_view bytes, std::size_t piece, mmp::DataFileReader::Extent extent)
{
    Lines lines;
    mmp::DataFileReader reader(&lines, extent);
    while (!bytes.empty()) {
        const std::size_t size = std::min(piece, bytes.size());
        reader.Feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return {reader.Finish(), std::move(lines.seen)};
}

} // namespace

// The input's first byte chooses the size of the pieces; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = std::size_t{data[0]} % 17 + 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (const auto extent :
         {mmp::DataFileReader::Extent::ToFirstBadLine, mmp::DataFileReader::Extent::WholeFile}) {
        if (!(Read(bytes, bytes.size() + 1, extent) == Read(bytes, piece, extent))) {
            std::abort();
        }
    }

    const mmp::DataFileCheck check = mmp::CheckDataFile(bytes);
    if (check.ok() != check.records.has_value()) {
        std::abort();
    }
    if (!check.ok()) {
        return 0;
    }
    const mmp::DataRecordList& records = *check.records;
    if (records.size() < 4 || records.size() % 4 != 0) {
        std::abort();
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = mmp::Trim(records[i]);
        if (record.empty() || record.front() != ':' || record.size() > mmp::kMaxRecordLength ||
            records[i].find_first_of("\r\n") != std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
