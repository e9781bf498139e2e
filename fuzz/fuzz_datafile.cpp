// The data-file check on any bytes: what it accepts must be what the upload can send. dlmx
// check reaches the same verdict by its own streaming reading of the bytes; the two must agree
// on every input, whole or fed in pieces.
#include "cli/datafilelint.h"
#include "files/datafile.h"
#include "files/strtoint.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The input's first byte chooses the size of the pieces dlmx's reader is fed; the rest is the
// file.
mmp::DataFileLint LintInPieces(std::string_view bytes, std::size_t piece)
{
    mmp::DataFileLinter linter;
    while (!bytes.empty()) {
        const std::size_t size = std::min(piece, bytes.size());
        linter.Feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return linter.Finish();
}

void ExpectSameVerdict(const mmp::DataFileCheck& check, const mmp::DataFileLint& lint)
{
    if (lint.fault != check.fault) {
        std::abort();
    }
    const bool wholeFile = check.fault == mmp::DataFileFault::TooFewLines ||
                           check.fault == mmp::DataFileFault::WrongLineCount;
    if (lint.line != check.line || (wholeFile && lint.lineCount != check.lineCount)) {
        std::abort();
    }
    if (check.ok() && lint.recordCount() != check.records->size()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = std::size_t{data[0]} % 17 + 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const mmp::DataFileCheck check = mmp::CheckDataFile(bytes);
    ExpectSameVerdict(check, mmp::LintDataFileBytes(bytes));
    ExpectSameVerdict(check, LintInPieces(bytes, piece));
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
