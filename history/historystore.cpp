#include "historystore.h"

#include "files/fileio.h"
#include "historylocation.h"
#include "postgreshistorystore.h"
#include "sqlitehistorystore.h"

#include <cstdlib>

namespace mmp {

std::unique_ptr<HistoryStore> OpenHistoryStore(const std::string& location)
{
    const HistoryPlace place = ResolveHistoryPlace(location);
    if (place.postgres) {
        return OpenPostgresHistoryStore(place);
    }
    // The real path, which the store describes itself by.
    return OpenSqliteHistoryStore(PathFromUtf8(place.target));
}

std::string DefaultHistoryLocation()
{
    if (const char* chosen = std::getenv("MMP_HISTORY"); chosen && chosen[0]) {
        return chosen;
    }
    return PathText(HistoryDataFolder() / "history.sqlite3");
}

} // namespace mmp
