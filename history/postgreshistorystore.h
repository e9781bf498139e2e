#pragma once
// The history in a PostgreSQL database that the benches of a service centre share.

#include "historystore.h"

#include <memory>
#include <string>

namespace mmp {

// uri: "postgresql://…" or "postgres://…", as libpq takes it. Creates the schema on first use;
// benches that start at once wait for each other. Throws HistoryError, whose text never holds
// the URI's password.
std::unique_ptr<HistoryStore> OpenPostgresHistoryStore(const std::string& uri);

// "PostgreSQL host:port/database", without the user's password: for messages.
std::string DescribePostgresLocation(const std::string& uri);

} // namespace mmp
