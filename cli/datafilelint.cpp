#include "datafilelint.h"

#include "files/fileio.h"
#include "protocol/meterprotocol.h"
#include "record/paramblock.h"

#include <cstdio>
#include <span>

namespace mmp {
namespace {

// Byte count, two address bytes, type, checksum.
constexpr std::size_t kRecordOverhead = 5;
constexpr std::size_t kHighestRecordType = 5; // start linear address
constexpr std::size_t kEndOfFileType = 1;
constexpr std::size_t kReadSize = std::size_t{1} << 20;

} // namespace

std::string WarningText(const DataFileWarning& warning)
{
    char text[160];
    switch (warning.kind) {
    case DataFileWarning::Kind::Checksum:
        std::snprintf(text, sizeof text, "record checksum is 0x%02zX; its other bytes want 0x%02zX",
                      warning.a, warning.b);
        break;
    case DataFileWarning::Kind::ByteCount:
        std::snprintf(text, sizeof text,
                      "byte count 0x%02zX (%zu) does not match the %zu data bytes on the line",
                      warning.a, warning.a, warning.b);
        break;
    case DataFileWarning::Kind::OddDigits:
        std::snprintf(text, sizeof text,
                      "byte count does not match the line: %zu hexadecimal digits are not whole "
                      "bytes",
                      warning.a);
        break;
    case DataFileWarning::Kind::TooShort:
        std::snprintf(text, sizeof text,
                      "byte count does not match the line: %zu bytes are fewer than a record's "
                      "byte count, address, type and checksum",
                      warning.a);
        break;
    case DataFileWarning::Kind::UnknownType:
        std::snprintf(text, sizeof text, "unknown record type 0x%02zX", warning.a);
        break;
    case DataFileWarning::Kind::NoEndOfFile:
        std::snprintf(text, sizeof text, "no end-of-file record (type 01)");
        break;
    case DataFileWarning::Kind::LongerThanMeterTakes:
        std::snprintf(text, sizeof text,
                      "record of %zu characters is longer than the meter takes (%zu)", warning.a,
                      kMaxRecordLength);
        break;
    }
    return text;
}

// What the window does not look at, about a line that it lets through.
void DataFileLinter::Take(const DataFileRecordLine& line)
{
    const std::size_t length = line.record.size();
    if (length > kMaxRecordLength) {
        m_warnings.push_back({line.line, DataFileWarning::Kind::LongerThanMeterTakes, length, 0});
    }
    const std::size_t digits = length - 1;
    if (digits % 2 != 0) {
        m_warnings.push_back({line.line, DataFileWarning::Kind::OddDigits, digits, 0});
        return;
    }
    const std::size_t bytes = digits / 2;
    if (bytes < kRecordOverhead) {
        m_warnings.push_back({line.line, DataFileWarning::Kind::TooShort, bytes, 0});
        return;
    }
    // The line's digits passed the reader: each byte asked for decodes.
    const auto byteAt = [&line](std::size_t index) -> std::size_t {
        std::uint8_t byte = 0;
        DecodeHex(line.record.data() + 1 + 2 * index, std::span(&byte, 1));
        return byte;
    };
    const std::size_t count = byteAt(0);
    if (count != bytes - kRecordOverhead) {
        m_warnings.push_back(
            {line.line, DataFileWarning::Kind::ByteCount, count, bytes - kRecordOverhead});
    }
    const std::size_t type = byteAt(3);
    if (type > kHighestRecordType) {
        m_warnings.push_back({line.line, DataFileWarning::Kind::UnknownType, type, 0});
    }
    m_endOfFile = m_endOfFile || type == kEndOfFileType;
    if ((line.sum & 0xFF) != 0) {
        const std::size_t checksum = byteAt(bytes - 1);
        m_warnings.push_back(
            {line.line, DataFileWarning::Kind::Checksum, checksum, (checksum - line.sum) & 0xFF});
    }
}

DataFileLint DataFileLinter::Finish()
{
    const DataFileVerdict verdict = m_reader.Finish();
    DataFileLint lint{verdict.fault, verdict.line, verdict.lineCount, std::move(m_warnings)};
    if (!m_endOfFile) {
        lint.warnings.push_back({lint.lineCount, DataFileWarning::Kind::NoEndOfFile, 0, 0});
    }
    m_warnings.clear();
    m_endOfFile = false;
    return lint;
}

DataFileLint LintDataFileBytes(std::string_view bytes)
{
    DataFileLinter linter;
    linter.Feed(bytes);
    return linter.Finish();
}

DataFileLint LintDataFile(const std::filesystem::path& path)
{
    DataFileLinter linter;
    ReadFileInPieces(path, kReadSize, [&linter](std::string_view piece) { linter.Feed(piece); });
    return linter.Finish();
}

} // namespace mmp
