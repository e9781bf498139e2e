#include "historystore.h"

#include "historyrecorder.h"
#include "postgreshistorystore.h"
#include "privatefolder.h"
#include "record/paramblock.h"
#include "sqlitehistorystore.h"

#include <cstdlib>
#include <openssl/evp.h>

namespace mmp {
namespace {

bool StartsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsPostgresLocation(const std::string& location)
{
    return StartsWith(location, "postgresql://") || StartsWith(location, "postgres://");
}

// The first 16 hexadecimal digits of the SHA-256 of text.
std::string ShortDigest(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length < 8) {
        throw HistoryError("The spool's name could not be made: SHA-256 is not available");
    }
    return HexText(std::span<const std::uint8_t>(digest, 8));
}

} // namespace

std::unique_ptr<HistoryStore> OpenHistoryStore(const std::string& location)
{
    if (IsPostgresLocation(location)) {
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
    return (HistoryDataFolder() / "history.sqlite3").string();
}

std::filesystem::path HistorySpoolOf(const std::string& location)
{
    const std::filesystem::path folder = HistoryDataFolder();
    const std::filesystem::path defaultStore = folder / "history.sqlite3";
    std::string store = location;
    if (!IsPostgresLocation(location) && !location.empty()) {
        // One file, however it is spelled: "h.sqlite3", "./h.sqlite3" and its absolute path.
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(location, ignored);
        store = (absolute.empty() ? std::filesystem::path(location) : absolute)
                    .lexically_normal()
                    .string();
        if (store == defaultStore.lexically_normal().string()) {
            return folder / "history-spool";
        }
    }
    return folder / ("history-spool-" + ShortDigest(store));
}

} // namespace mmp
