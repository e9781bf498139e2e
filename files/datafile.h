#pragma once
// The check of an Intel HEX data file before an upload, and the records it hands to the upload:
// the verdict is DataFileReader's (datafilereader.h).

#include "datafilereader.h"
#include "datarecordlist.h"
#include "protocol/meterprotocol.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mmp {

struct DataFileCheck
{
    DataFileFault fault = DataFileFault::None;
    std::size_t line = 0;                  // 1-based line of a BadLine or RecordTooLong fault
    std::optional<DataRecordList> records; // lines 2..n-1, untrimmed, when the file passed
    std::size_t lineCount = 0; // the file's lines, for a TooFewLines or WrongLineCount fault

    bool ok() const { return fault == DataFileFault::None; }
};

// The rule a refused file breaks, in plain words ("a line must be ':' followed by hexadecimal
// digits"); lineCount is the file's, for the two faults of the whole file.
std::string DescribeDataFileFault(DataFileFault fault, std::size_t lineCount);

// The file's bytes: a byte-order mark selects the encoding, otherwise the ANSI code page.
DataFileCheck CheckDataFile(std::string bytes);
// Reads the file first; a file that cannot be read throws FileError.
DataFileCheck CheckDataFile(const std::filesystem::path& path);

} // namespace mmp
