#include "historyschema.h"

#include <array>

namespace mmp {
namespace {

// Time in microseconds since 1970 UTC in both back ends: exact, and the same number in each.
// A record is the meter's 257 bytes as they came over the wire. The address index carries the
// serial number too, so that the list of meters (each with its newest serial) reads the index
// alone.
constexpr std::array<HistoryMigration, 2> kMigrations{{
    {1,
     R"sql(
CREATE TABLE history_event (
    id INTEGER PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    time_us INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('read', 'write', 'verify', 'upload')),
    address TEXT NOT NULL,
    serial INTEGER,
    station TEXT NOT NULL,
    operator_name TEXT NOT NULL,
    record BLOB CHECK (record IS NULL OR length(record) = 257),
    record_before BLOB CHECK (record_before IS NULL OR length(record_before) = 257),
    acknowledged INTEGER,
    outcome TEXT NOT NULL,
    file TEXT NOT NULL,
    file_sha256 TEXT NOT NULL,
    records_sent INTEGER NOT NULL,
    record_count INTEGER NOT NULL
);
CREATE INDEX history_event_address ON history_event (address, time_us, id, serial);
CREATE INDEX history_event_serial ON history_event (serial, time_us, id);
)sql",
     R"sql(
CREATE TABLE history_event (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    key text NOT NULL UNIQUE,
    time_us bigint NOT NULL,
    kind text NOT NULL CHECK (kind IN ('read', 'write', 'verify', 'upload')),
    address text NOT NULL,
    serial integer,
    station text NOT NULL,
    operator_name text NOT NULL,
    record bytea CHECK (record IS NULL OR length(record) = 257),
    record_before bytea CHECK (record_before IS NULL OR length(record_before) = 257),
    acknowledged boolean,
    outcome text NOT NULL,
    file text NOT NULL,
    file_sha256 text NOT NULL,
    records_sent bigint NOT NULL,
    record_count bigint NOT NULL
);
CREATE INDEX history_event_address ON history_event (address, time_us, id, serial);
CREATE INDEX history_event_serial ON history_event (serial, time_us, id);
)sql"},
    // The whole history in its order, from a time on, and its newest events: read along an
    // index instead of sorted in full first.
    {2, "CREATE INDEX history_event_time ON history_event (time_us, id);",
     "CREATE INDEX history_event_time ON history_event (time_us, id);"},
}};

} // namespace

std::span<const HistoryMigration> HistoryMigrations()
{
    return kMigrations;
}

int HistorySchemaVersion()
{
    return kMigrations.back().version;
}

std::string HistoryEventsQuery(const HistoryFilter& filter, char mark)
{
    std::string where;
    int parameters = 0;
    const auto condition = [&](const char* column, const char* comparison) {
        where += (where.empty() ? " WHERE " : " AND ") + std::string(column) + comparison + mark +
                 std::to_string(++parameters);
    };
    if (filter.serial) {
        condition("serial", " = ");
    }
    if (filter.address) {
        condition("address", " = ");
    }
    if (filter.since) {
        condition("time_us", " >= ");
    }
    const std::string select = "SELECT " MMP_HISTORY_COLUMNS " FROM history_event" + where;
    if (!filter.limit) {
        return select + " ORDER BY time_us, id";
    }
    // The newest first, as many as asked for, then turned back: only those are sorted.
    return "SELECT " MMP_HISTORY_COLUMNS " FROM (" + select +
           " ORDER BY time_us DESC, id DESC LIMIT " + mark + std::to_string(++parameters) +
           ") AS newest ORDER BY time_us, id";
}

std::string NewerSchemaReason(int version)
{
    return ": the history was written by a newer program (schema " + std::to_string(version) +
           ", this program knows up to " + std::to_string(HistorySchemaVersion()) +
           "); it is left as it is";
}

} // namespace mmp
