#pragma once
// dlmx history's forms of a list of events, for people (an aligned table) and for programs
// (JSON, CSV). Each event is one row or object with its id, its time in ISO 8601 UTC, its kind
// (read, write, verify, upload), the meter's address and serial number, the station and the
// operator; then what applies to its kind: acknowledged (write, verify, upload), outcome (in
// words), and an upload's file, sha256, records (acknowledged) and recordCount (in the file).
// The records themselves are left to `dlmx history show`.

#include "history/historyevent.h"

#include <string>
#include <vector>

namespace mmp {

// "2026-12-14T21:03:07.123456Z": to the microsecond the store keeps.
std::string HistoryTimeText(HistoryTime time);

// An array of objects, one per event, in the order given; ends with a line break.
std::string HistoryToJson(const std::vector<HistoryEvent>& events);
// RFC 4180: a header line, CRLF line ends, a field with a comma, a quote or a line break in
// quotes (its quotes doubled). Every column on every line; what does not apply is empty.
std::string HistoryToCsv(const std::vector<HistoryEvent>& events);
// Columns padded to their widest entry, a header line first, times to the second, a control
// character shown as '?' so that each event stays on its line.
std::string HistoryToTable(const std::vector<HistoryEvent>& events);

} // namespace mmp
