#pragma once
// The history in a PostgreSQL database that the benches of a service centre share.

#include "historylocation.h"
#include "historystore.h"

#include <map>
#include <memory>
#include <string>

namespace mmp {

// A server that does not answer gives up after this many seconds, unless the location, the
// PGCONNECT_TIMEOUT variable or PGSERVICE's file sets libpq's connect_timeout itself.
inline constexpr const char* kPostgresConnectTimeout = "2";

// place: a PostgreSQL place of ResolveHistoryPlace. Creates the schema on first use; benches
// that start at once wait for each other. Throws HistoryError, whose text never holds a
// password.
std::unique_ptr<HistoryStore> OpenPostgresHistoryStore(const HistoryPlace& place);

// The options of a connection the store at place makes, as libpq holds them once it is open
// (PQconninfo), the password left out: what the store asked libpq for. Throws HistoryError.
std::map<std::string, std::string> PostgresConnectionOptions(const HistoryPlace& place);

} // namespace mmp
