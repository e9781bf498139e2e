#pragma once
// dlmx check: the window's verdict on a data file, plus what the window does not look at,
// as warnings that leave the verdict alone: a wrong record checksum, a byte count that does
// not match the line, an unknown record type, no end-of-file record, a record longer than the
// meter takes.
//
// The verdict is the window's, from the same reader (files/datafilereader.h), which reads the
// bytes as they come without keeping the file: a large file costs little more than reading it.

#include "files/datafile.h"
#include "files/datafilereader.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

struct DataFileWarning
{
    enum class Kind
    {
        Checksum,             // a: the checksum byte, b: the one the other bytes want
        ByteCount,            // a: the byte count, b: the data bytes on the line
        OddDigits,            // a: the number of hexadecimal digits
        TooShort,             // a: the bytes on the line, fewer than a record's five
        UnknownType,          // a: the record type
        NoEndOfFile,          // line: the file's last line (0 for an empty file)
        LongerThanMeterTakes, // a: the record's characters, once trimmed
    };

    std::size_t line = 0;
    Kind kind = Kind::Checksum;
    std::size_t a = 0;
    std::size_t b = 0;

    friend bool operator==(const DataFileWarning&, const DataFileWarning&) = default;
};

// "record checksum is 0x3A; its other bytes want 0x3B", ...
std::string WarningText(const DataFileWarning& warning);

struct DataFileLint
{
    DataFileFault fault = DataFileFault::None; // as CheckDataFile gives it
    std::size_t line = 0;                      // of a BadLine or RecordTooLong fault
    std::size_t lineCount = 0;
    std::vector<DataFileWarning> warnings; // in line order

    bool ok() const { return fault == DataFileFault::None; }
    // The records an upload would send: all lines but the first and the last.
    std::size_t recordCount() const { return ok() ? lineCount - 2 : 0; }
};

// Takes a file's bytes in pieces of any size, in order: DataFileReader's verdict, read to the
// file's end, and the warnings about the records it passes.
class DataFileLinter final : private DataFileRecordSink
{
public:
    void Feed(std::string_view bytes) { m_reader.Feed(bytes); }
    DataFileLint Finish();

private:
    void Take(const DataFileRecordLine& line) override;

    DataFileReader m_reader{this, DataFileReader::Extent::WholeFile};
    bool m_endOfFile = false;
    std::vector<DataFileWarning> m_warnings;
};

DataFileLint LintDataFileBytes(std::string_view bytes);
// Reads the file in pieces; one that cannot be read throws FileError.
DataFileLint LintDataFile(const std::filesystem::path& path);

} // namespace mmp
