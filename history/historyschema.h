#pragma once
// The history's schema, one step per version, each in both back ends' words. A store at version
// n takes the steps after n in order, in one transaction; a store newer than the last step is
// refused and left untouched. Steps are only ever added: a released step never changes.

#include "historystore.h"

#include <span>
#include <string>
#include <string_view>

namespace mmp {

struct HistoryMigration
{
    int version; // the schema's version once this step has run
    std::string_view sqlite;
    std::string_view postgresql;
};

std::span<const HistoryMigration> HistoryMigrations();
// The version this program writes: the last step's.
int HistorySchemaVersion();
// Why a store of a newer version is refused, after the store's name.
std::string NewerSchemaReason(int version);

// An event's columns, in the order both back ends read them back.
#define MMP_HISTORY_COLUMNS                                                                        \
    "id, key, time_us, kind, address, serial, station, operator_name, record, record_before, "     \
    "acknowledged, outcome, file, file_sha256, records_sent, record_count"

// An event kept again under its key is kept once; only an upload that has not ended is brought up
// to date by it (records sent so far, then its end), never taken back to fewer records.
#define MMP_HISTORY_ON_CONFLICT                                                                    \
    " ON CONFLICT (key) DO UPDATE SET records_sent = excluded.records_sent, "                      \
    "record_count = excluded.record_count, acknowledged = excluded.acknowledged, "                 \
    "outcome = excluded.outcome WHERE history_event.kind = 'upload' AND "                          \
    "history_event.acknowledged IS NULL AND excluded.records_sent >= history_event.records_sent "  \
    "RETURNING id"

// The statement that lists the events a filter matches, oldest first. Its parameters are the
// filter's serial, address, since (microseconds since 1970) and limit, those it has, numbered
// 1, 2, … in that order after the back end's mark ('?' for SQLite, '$' for PostgreSQL). Each
// filter gets a statement of its own shape, so that each finds its index.
std::string HistoryEventsQuery(const HistoryFilter& filter, char mark);

} // namespace mmp
