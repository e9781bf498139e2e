#pragma once
// dlmx history's forms of the events, for people (a table of fixed columns that fits 80
// columns) and for programs (JSON, CSV), written event by event as the store reads them: the
// first line goes out before the last event is read, and nothing of the events before is kept.
// Each event is one row or object with its id, its time in ISO 8601 UTC, its kind (read, write,
// verify, upload), the meter's address and serial number, the station and the operator; then
// what applies to its kind: acknowledged (write, verify, upload), outcome (in words), and an
// upload's file, sha256, records (acknowledged) and recordCount (in the file). The table shows
// the id, the time to the minute, the kind, the address and a detail cut to the line; the
// records themselves are left to `dlmx history show`.

#include "history/historyevent.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

enum class HistoryFormat
{
    // A header line, then one line per event in fixed columns (they cannot wait for the widest
    // entry: it may not have been read yet), none longer than kHistoryTableColumns. A control
    // character, a byte that is not UTF-8 and an invisible or direction-changing character
    // show as '?', so that each event stays on its line and shows what it holds.
    Table,
    // An array, one object per line ("[\n", objects joined by ",\n", "\n]\n"); a byte that is
    // not UTF-8 becomes U+FFFD.
    Json,
    // RFC 4180: a header line, CRLF line ends, a field with a comma, a quote or a line break in
    // quotes (its quotes doubled). Every column on every line; what does not apply is empty.
    Csv,
};

inline constexpr std::size_t kHistoryTableColumns = 80;

// "2026-12-14T21:03:07.123456Z": to the microsecond the store keeps.
std::string HistoryTimeText(HistoryTime time);

class HistoryListing
{
public:
    // write takes each piece of the text as it is made.
    HistoryListing(HistoryFormat format, std::function<void(std::string_view)> write);

    void Add(const HistoryEvent& event);
    // After the last event: the header of an empty list, the end of the JSON array. A listing
    // that is not finished (the store failed on the way) leaves its JSON array open.
    void Finish();

private:
    void Start();

    HistoryFormat m_format;
    std::function<void(std::string_view)> m_write;
    bool m_started = false;
    bool m_empty = true;
    std::string m_text; // reused from one event to the next
};

// The whole list in one text, as HistoryListing writes it.
std::string HistoryToText(const std::vector<HistoryEvent>& events, HistoryFormat format);

// Columns of the text on a terminal: wide East Asian characters take two, combining marks none.
std::size_t TerminalColumns(std::string_view text);

} // namespace mmp
