// A library of the history loaded at run time that cannot be loaded is said in words that name
// the library and what to install, for libpq and SQLite alike.

#include "history/historystore.h"
#include "history/libpq.h"
#include "history/sqlite.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>
#include <string>

namespace mmp::test {
namespace {

struct UnloadableCase
{
    const char* name;
    void (*load)(const char* soname);
    const char* soname;
    const char* library; // how the message names it, before the soname
    const char* why;     // what the message says between the library and "(install ...)"
    const char* package;
};

void LoadLibpqOnly(const char* soname)
{
    LoadLibpq(soname);
}

void LoadSqliteOnly(const char* soname)
{
    LoadSqlite(soname);
}

class RuntimeLibraryUnloadableTest : public ::testing::TestWithParam<UnloadableCase>
{
};

TEST_P(RuntimeLibraryUnloadableTest, SaysWhichLibraryAndWhatToInstall)
{
    const UnloadableCase& given = GetParam();
    try {
        given.load(given.soname);
        FAIL() << given.soname << " was loaded";
    } catch (const HistoryError& error) {
        const std::string said = error.what();
        EXPECT_EQ(
            said.rfind(std::string(given.library) + " " + given.soname + " could not be loaded: ",
                       0),
            0u)
            << said;
        EXPECT_NE(said.find(given.why), std::string::npos) << said;
        EXPECT_TRUE(said.ends_with(std::string(" (install ") + given.package + ")")) << said;
    }
}

constexpr const char* kLibpq = "PostgreSQL's client library";
constexpr const char* kSqlite = "SQLite's library";

INSTANTIATE_TEST_SUITE_P(
    Libraries, RuntimeLibraryUnloadableTest,
    ::testing::Values(
        UnloadableCase{"LibpqNotInstalled", LoadLibpqOnly, "libmmp-no-such-pq.so.5", kLibpq,
                       "cannot open shared object file", "libpq5"},
        // A path would be taken as it stands: a libpq.so.5 in the current folder, say.
        UnloadableCase{"LibpqRelativePath", LoadLibpqOnly, "./libpq.so.5", kLibpq,
                       "not a library's soname", "libpq5"},
        UnloadableCase{"LibpqAbsolutePath", LoadLibpqOnly, "/usr/lib/x86_64-linux-gnu/libpq.so.5",
                       kLibpq, "not a library's soname", "libpq5"},
        UnloadableCase{"LibpqInAnotherLibrary", LoadLibpqOnly, "libsqlite3.so.0", kLibpq,
                       "it lacks PQclear, PQconndefaults", "libpq5"},
        UnloadableCase{"SqliteNotInstalled", LoadSqliteOnly, "libmmp-no-such-sqlite3.so.0", kSqlite,
                       "cannot open shared object file", "libsqlite3-0"},
        UnloadableCase{"SqliteRelativePath", LoadSqliteOnly, "./libsqlite3.so.0", kSqlite,
                       "not a library's soname", "libsqlite3-0"},
        UnloadableCase{"SqliteInAnotherLibrary", LoadSqliteOnly, "libpq.so.5", kSqlite,
                       "it lacks sqlite3_bind_blob, sqlite3_bind_int", "libsqlite3-0"}),
    RowName{});

} // namespace
} // namespace mmp::test
