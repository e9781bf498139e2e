#include "historylocation.h"

#include "files/fileio.h"
#include "historyrecorder.h"
#include "historyspool.h"
#include "libpq.h"
#include "record/paramblock.h"
#include "sha256.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace mmp {
namespace {

constexpr const char* kRefused =
    "The service history's location names no history: give the absolute path of a SQLite file "
    "or a PostgreSQL connection string (postgresql://… or host=… dbname=…)";
constexpr const char* kMalformedUri =
    "The PostgreSQL URI of the service history cannot be read as it stands. A password with "
    "@, / or % in it is percent-encoded in a URI (%40, %2F, %25), or better kept in ~/.pgpass "
    "or PGPASSWORD, where libpq finds it";

// Where libpq goes without a host: the local socket, psql's "[local]"; libpq for Windows has no
// socket folder and goes to localhost.
#ifdef _WIN32
constexpr const char* kNoHost = "localhost";
#else
constexpr const char* kNoHost = "[local]";
#endif

using Options = std::map<std::string, std::string>;

Options ToOptions(PQconninfoOption* options)
{
    Options values;
    for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (option->val && option->val[0]) {
            values[option->keyword] = option->val;
        }
    }
    Libpq().conninfoFree(options);
    return values;
}

// What the connection string gives itself; nothing when libpq cannot read it. libpq's
// complaint quotes the string, password and all: it is never shown.
std::optional<Options> Parse(const std::string& conninfo)
{
    const LibpqFunctions& libpq = Libpq();
    char* error = nullptr;
    PQconninfoOption* options = libpq.conninfoParse(conninfo.c_str(), &error);
    libpq.freemem(error);
    if (options == nullptr) {
        return std::nullopt;
    }
    return ToOptions(options);
}

std::string Value(const Options& options, const char* keyword)
{
    const auto found = options.find(keyword);
    return found == options.end() ? std::string() : found->second;
}

// The length of a postgresql:// or postgres:// prefix in any case; 0 without one.
std::size_t SchemeLength(const std::string& location)
{
    for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (location.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), location.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            return scheme.size();
        }
    }
    return 0;
}

// libpq reads a URI whose password holds a bare @ or / as another URI: the password's
// pieces become the host, the port or the database, and would be shown as such. Such a URI
// has a second @ before the path, or an @ in the path.
bool PasswordMayBeMisread(const std::string& uri, std::size_t schemeLength)
{
    const std::string rest = uri.substr(schemeLength);
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (std::count(authority.begin(), authority.end(), '@') > 1) {
        return true;
    }
    if (slash == std::string::npos) {
        return false;
    }
    const std::string path = rest.substr(slash, rest.find('?', slash) - slash);
    return path.find('@') != std::string::npos;
}

// Ports are numbers, one per host; libpq's complaint about another would quote it.
bool PortsAreNumbers(const std::string& ports)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = ports.find(',', start);
        const std::string port = ports.substr(start, comma - start);
        if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// libpq knows its URI schemes in lower case alone.
std::string WithLowerScheme(std::string location)
{
    const std::size_t scheme = SchemeLength(location);
    std::transform(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(scheme),
                   location.begin(), [](char c) { return std::tolower(c); });
    return location;
}

HistoryPlace ResolvePostgres(const std::string& given, std::size_t schemeLength)
{
    // libpq reads no connection string without a scheme or an "=": such a location (a relative
    // path, a typing slip) is refused without loading libpq, also where it is not installed.
    if (schemeLength == 0 && given.find('=') == std::string::npos) {
        throw HistoryLocationError(kRefused);
    }
    std::string location = WithLowerScheme(given);
    if (schemeLength > 0 && PasswordMayBeMisread(location, schemeLength)) {
        throw HistoryLocationError(kMalformedUri);
    }
    const std::optional<Options> parsed = Parse(location);
    if (!parsed) {
        throw HistoryLocationError(schemeLength > 0 ? kMalformedUri : kRefused);
    }
    const Options& explicitly = *parsed;
    if (!PortsAreNumbers(Value(explicitly, "port"))) {
        throw HistoryLocationError(schemeLength > 0 ? std::string(kMalformedUri)
                                                    : "The service history's port is not a number");
    }
    // The PG* variables and libpq's defaults, PGSERVICE's file among them. A service the
    // location names itself is read only as libpq connects: its name stands for what it gives.
    const Options defaults = ToOptions(Libpq().conndefaults());
    const std::string service = Value(explicitly, "service");
    auto resolved = [&](const char* keyword) {
        const std::string value = Value(explicitly, keyword);
        return value.empty() && service.empty() ? Value(defaults, keyword) : value;
    };
    const std::string host = resolved("host");
    const std::string hostaddr = resolved("hostaddr");
    const std::string port = resolved("port");
    const std::string user = resolved("user");
    std::string database = resolved("dbname");
    if (database.empty() && service.empty()) {
        database = user; // as libpq has it
    }
    if (!PortsAreNumbers(port)) {
        throw HistoryLocationError("The service history's port (PGPORT) is not a number");
    }

    HistoryPlace place;
    place.postgres = true;
    place.location = std::move(location);
    place.target = "postgresql user=" + user + " host=" + host + " hostaddr=" + hostaddr +
                   " port=" + port + " dbname=" + database;
    if (!service.empty()) {
        place.target += " service=" + service;
    }
    place.description = "PostgreSQL";
    if (!service.empty()) {
        place.description += " service " + service;
        if (host.empty() && hostaddr.empty() && port.empty() && user.empty() && database.empty()) {
            return place;
        }
    }
    const std::string server = !host.empty() ? host : !hostaddr.empty() ? hostaddr : kNoHost;
    place.description += " " + (user.empty() ? std::string() : user + "@") + server;
    if (!port.empty()) {
        place.description += ":" + port;
    }
    if (!database.empty()) {
        place.description += "/" + database;
    }
    return place;
}

// The file's real path: the real path of its deepest folder that exists, then the rest as
// written (made lexically normal), then the name. A symlink at the file itself stays one: the
// store refuses to follow it.
HistoryPlace ResolveSqlite(const std::string& location)
{
    const std::filesystem::path file = PathFromUtf8(location).lexically_normal();
    if (!file.has_filename()) {
        throw HistoryLocationError("The service history's location is a folder: give the path "
                                   "of its SQLite file");
    }
    std::filesystem::path existing = file.parent_path();
    std::filesystem::path rest;
    std::error_code error;
    while (!std::filesystem::exists(existing, error) && existing != existing.root_path()) {
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    std::filesystem::path real = std::filesystem::canonical(existing, error);
    if (error) {
        real = existing;
    }
    HistoryPlace place;
    place.location = location;
    place.target = PathText((real / rest).lexically_normal() / file.filename());
    place.description = "SQLite " + place.target;
    return place;
}

// The first 16 hexadecimal digits of the SHA-256 of text.
std::string ShortDigest(const std::string& text)
{
    const std::optional<Sha256Digest> digest = Sha256Of(text);
    if (!digest) {
        throw HistoryError("The spool's name could not be made: SHA-256 is not available");
    }
    return HexText(std::span<const std::uint8_t>(digest->data(), 8));
}

std::string Lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::tolower(c); });
    return text;
}

std::string FirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

HistoryPlace ResolveHistoryPlace(const std::string& location)
{
    if (location.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw HistoryLocationError("No place for the service history is set");
    }
    // "/…" on Linux; on Windows "C:\…" or "\\server\share\…", never a connection string.
    if (PathFromUtf8(location).is_absolute()) {
        return ResolveSqlite(location);
    }
    return ResolvePostgres(location, SchemeLength(location));
}

bool HoldsPassword(const std::string& location)
{
    const std::optional<Options> given = Parse(WithLowerScheme(location));
    return given && !Value(*given, "password").empty();
}

std::string WithoutPasswords(std::string text, const std::string& location)
{
    std::vector<std::string> passwords;
    if (const std::optional<Options> given = Parse(WithLowerScheme(location))) {
        passwords.push_back(Value(*given, "password"));
    }
    if (const char* environment = std::getenv("PGPASSWORD")) {
        passwords.emplace_back(environment);
    }
    for (const std::string& password : passwords) {
        if (password.empty()) {
            continue;
        }
        for (std::size_t at = text.find(password); at != std::string::npos;
             at = text.find(password, at + 4)) {
            text.replace(at, password.size(), "****");
        }
    }
    return text;
}

std::filesystem::path HistorySpoolOf(const HistoryPlace& place)
{
    return HistoryDataFolder() / "spool" / Lowercase(ShortDigest(place.target));
}

std::filesystem::path HistorySpoolOf(const std::string& location)
{
    return HistorySpoolOf(ResolveHistoryPlace(location));
}

std::filesystem::path LegacyHistorySpoolOf(const std::string& location)
{
    const std::filesystem::path folder = HistoryDataFolder();
    const std::filesystem::path defaultStore = folder / "history.sqlite3";
    std::string store = location;
    const bool postgres =
        location.starts_with("postgresql://") || location.starts_with("postgres://");
    if (!postgres && !location.empty()) {
        // One file, however it is spelled: "h.sqlite3", "./h.sqlite3" and its absolute path.
        std::error_code ignored;
        const std::filesystem::path absolute =
            std::filesystem::absolute(PathFromUtf8(location), ignored);
        store = PathText((absolute.empty() ? PathFromUtf8(location) : absolute).lexically_normal());
        if (store == PathText(defaultStore.lexically_normal())) {
            return folder / "history-spool";
        }
    }
    return folder / ("history-spool-" + ShortDigest(store));
}

std::vector<WaitingSpool> WaitingSpools()
{
    std::vector<WaitingSpool> spools;
    std::error_code error;
    for (const auto& folder :
         std::filesystem::directory_iterator(HistoryDataFolder() / "spool", error)) {
        if (!folder.is_directory(error) || folder.is_symlink(error)) {
            continue;
        }
        WaitingSpool spool{folder.path(), FirstLine(folder.path() / "target"), 0};
        for (const auto& file : std::filesystem::directory_iterator(folder.path(), error)) {
            const std::string name = PathText(file.path().filename());
            if (WaitingEventName(name) && file.is_regular_file(error)) {
                ++spool.events;
            }
        }
        if (spool.events > 0) {
            spools.push_back(std::move(spool));
        }
    }
    std::sort(spools.begin(), spools.end(),
              [](const WaitingSpool& a, const WaitingSpool& b) { return a.path < b.path; });
    return spools;
}

std::vector<WaitingSpool> WaitingLegacySpools()
{
    const std::filesystem::path folder = HistoryDataFolder();
    std::vector<WaitingSpool> spools;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = PathText(file.path().filename());
        if ((name != "history-spool" && !name.starts_with("history-spool-")) ||
            !file.is_regular_file(error) || file.is_symlink(error)) {
            continue;
        }
        WaitingSpool spool{file.path(), {}, 0};
        if (name == "history-spool") {
            try {
                spool.history =
                    ResolveHistoryPlace(PathText(folder / "history.sqlite3")).description;
            } catch (const HistoryError&) {
            }
        }
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
            spool.events += line.empty() ? 0 : 1;
        }
        if (spool.events > 0) {
            spools.push_back(std::move(spool));
        }
    }
    std::sort(spools.begin(), spools.end(),
              [](const WaitingSpool& a, const WaitingSpool& b) { return a.path < b.path; });
    return spools;
}

} // namespace mmp
