#pragma once
// Which history a location names, and where its events wait while it cannot take them.
// A location is an absolute path (a SQLite file) or a connection string as libpq takes it
// (postgresql:// or postgres:// in any case, key=value words, a service, or nothing but the
// PG* variables); anything else names no history and is refused. Each history has a canonical
// target, free of passwords, so that one history spelled two ways (a URI reworded, a file
// reached through a symlinked folder) is one history with one spool.

#include "historystore.h"
#include "privatefolder.h" // HistoryDataFolder

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mmp {

// The location names no history, or could show a password if taken as it is; what() says
// why, never quoting the location.
class HistoryLocationError : public HistoryError
{
public:
    using HistoryError::HistoryError;
};

struct HistoryPlace
{
    bool postgres = false;
    // As given, for libpq or SQLite; a URI's scheme in lower case, as libpq wants it.
    std::string location;
    // The history's canonical key, without a password: a file's real path; a server's user,
    // hosts, ports and database as libpq resolves them (the PG* variables and defaults applied).
    std::string target;
    // For people: "SQLite /real/path" or "PostgreSQL user@host:port/database".
    std::string description;
};

// Throws HistoryLocationError.
HistoryPlace ResolveHistoryPlace(const std::string& location);
// The spool folder of a place resolved already: HistorySpoolOf(location) without resolving the
// location again.
std::filesystem::path HistorySpoolOf(const HistoryPlace& place);

// Whether the PostgreSQL location holds a password itself (user:password@ in a URI, a password
// parameter or word), as libpq reads it.
bool HoldsPassword(const std::string& location);

// The passwords that location and PGPASSWORD give, each put as ****, in text from libpq.
std::string WithoutPasswords(std::string text, const std::string& location);

// Events that wait for a history: a spool folder of $DATA/spool, or a legacy spool file.
struct WaitingSpool
{
    std::filesystem::path path;
    std::string history; // its target line; for a legacy file, the history when known
    std::size_t events = 0;
};

// The folders under $DATA/spool that hold events (*.event files), by name.
std::vector<WaitingSpool> WaitingSpools();
// The legacy spool files ($DATA/history-spool, $DATA/history-spool-DIGEST) that hold events.
std::vector<WaitingSpool> WaitingLegacySpools();

} // namespace mmp
