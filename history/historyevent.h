#pragma once
// One event of a meter's service history: a record read from it, a record written to it (with
// the record it held before), the outcome of a verify, or an upload. Records are kept as the
// meter sends them: the 257 bytes of the wire form, never re-encoded.

#include "record/paramblock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mmp {

enum class HistoryKind
{
    Read,   // record: the record read
    Write,  // record: the record sent; before: the one read on that link; acknowledged
    Verify, // record: the record read back; acknowledged: whether it matched what was sent
    Upload, // file, fileSha256, recordsSent, recordCount; acknowledged: every record was
};

// "read", "write", "verify", "upload": the names the store and dlmx's output use.
std::string_view HistoryKindName(HistoryKind kind);
std::optional<HistoryKind> ParseHistoryKind(std::string_view name);

using HistoryTime = std::chrono::sys_time<std::chrono::microseconds>; // UTC

struct HistoryEvent
{
    std::int64_t id = 0; // given by the store; 0 until then
    // Unique over every store and spool: an event written twice (the spool replayed after a
    // write whose answer was lost) is kept once.
    std::string key;
    HistoryTime time{};
    HistoryKind kind = HistoryKind::Read;
    std::string address;                 // the meter's Bluetooth address, "00:1A:7D:DA:71:13"
    std::optional<std::uint16_t> serial; // the meter's serial number, from its record
    std::string station;                 // the host's name
    std::string operatorName;            // the login name
    std::optional<ParamWireBytes> record;
    std::optional<ParamWireBytes> before;
    std::optional<bool> acknowledged;
    std::string outcome; // in words, e.g. "Meter refused the record (0x15)"
    // An upload's data file.
    std::string file;
    std::string fileSha256; // 64 lower-case hexadecimal digits
    std::size_t recordsSent = 0;
    std::size_t recordCount = 0;

    friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

} // namespace mmp
