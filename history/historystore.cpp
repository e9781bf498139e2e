#include "historystore.h"

#include "historyrecorder.h"
#include "postgreshistorystore.h"
#include "sqlitehistorystore.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace mmp {
namespace {

bool StartsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// $XDG_DATA_HOME/moisture-meter-programmer, as the XDG base directory specification has it:
// a relative XDG_DATA_HOME is ignored.
std::filesystem::path DataFolder()
{
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home;
        if (const char* set = std::getenv("HOME"); set && set[0]) {
            home = set;
        } else {
            // getpwuid_r: the window and its recorder may ask at once.
            passwd entry{};
            passwd* found = nullptr;
            std::vector<char> buffer(16384);
            home =
                ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
                    ? found->pw_dir
                    : "/";
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "moisture-meter-programmer";
}

} // namespace

std::unique_ptr<HistoryStore> OpenHistoryStore(const std::string& location)
{
    if (StartsWith(location, "postgresql://") || StartsWith(location, "postgres://")) {
        return OpenPostgresHistoryStore(location);
    }
    if (location.empty()) {
        throw HistoryError("No place for the service history is set");
    }
    return OpenSqliteHistoryStore(location);
}

std::string DefaultHistoryLocation()
{
    if (const char* chosen = std::getenv("MMP_HISTORY"); chosen && chosen[0]) {
        return chosen;
    }
    return (DataFolder() / "history.sqlite3").string();
}

std::filesystem::path DefaultHistorySpool()
{
    return DataFolder() / "history-spool";
}

} // namespace mmp
