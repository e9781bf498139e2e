#pragma once
// The check of an Intel HEX data file before an upload: only the outward form of the lines is
// examined, never what the records mean.

#include "datarecordlist.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mmp {

// The longest record text that fits the link's 1024-byte buffer with the command byte, CR, LF
// and a terminating zero.
inline constexpr std::size_t kMaxRecordLength = 1020;

enum class DataFileFault
{
    None,
    BadLine,        // a line that is not ':' followed by hexadecimal digits, once trimmed
    TooFewLines,    // fewer than 6 lines
    WrongLineCount, // the number of lines divided by 4 does not leave 2
    RecordTooLong,  // a record that could not be sent
};

struct DataFileCheck
{
    DataFileFault fault = DataFileFault::None;
    std::size_t line = 0; // 1-based line of a BadLine or RecordTooLong fault
    std::optional<DataRecordList> records; // lines 2..n-1, untrimmed, when the file passed

    bool ok() const { return fault == DataFileFault::None; }
};

// The file's bytes: a byte-order mark selects the encoding, otherwise the ANSI code page.
DataFileCheck CheckDataFile(std::string bytes);
// Reads the file first; a file that cannot be read throws FileError.
DataFileCheck CheckDataFile(const std::filesystem::path& path);

} // namespace mmp
