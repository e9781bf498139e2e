#include "historystore.h"

#include "historyrecorder.h"
#include "postgreshistorystore.h"
#include "record/paramblock.h"
#include "sqlitehistorystore.h"

#include <cstdlib>
#include <openssl/evp.h>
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
    return (DataFolder() / "history.sqlite3").string();
}

namespace {

// The store's location in one spelling: a file as its absolute path.
std::string NormalLocation(const std::string& location)
{
    if (IsPostgresLocation(location) || location.empty()) {
        return location;
    }
    // One file, however it is spelled: "h.sqlite3", "./h.sqlite3" and its absolute path.
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(location, ignored);
    return (absolute.empty() ? std::filesystem::path(location) : absolute)
        .lexically_normal()
        .string();
}

} // namespace

std::filesystem::path HistorySpoolOf(const std::string& location)
{
    return DataFolder() / "spool" / ShortDigest(NormalLocation(location));
}

std::filesystem::path LegacyHistorySpoolOf(const std::string& location)
{
    const std::filesystem::path folder = DataFolder();
    const std::string store = NormalLocation(location);
    if (store == (folder / "history.sqlite3").lexically_normal().string()) {
        return folder / "history-spool";
    }
    return folder / ("history-spool-" + ShortDigest(store));
}

} // namespace mmp
