// SQLite at run time: the library is taken by its soname from where the dynamic linker finds
// the program's own, and one that cannot be loaded is said in words that name what to install.
// (That the window maps it only once it keeps an event is the program's road,
// tests/ui/program_test.sh: this program links SQLite itself, to make the files it tries.)

#include "history/historystore.h"
#include "history/sqlite.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>
#include <string>

namespace mmp::test {
namespace {

TEST(SqliteTest, TakesEveryFunctionFromTheInstalledLibrary)
{
    const SqliteFunctions sqlite = LoadSqlite(kSqliteSoname);
    for (const void* function : {reinterpret_cast<const void*>(sqlite.open_v2),
                                 reinterpret_cast<const void*>(sqlite.prepare_v3),
                                 reinterpret_cast<const void*>(sqlite.step),
                                 reinterpret_cast<const void*>(sqlite.close_v2)}) {
        EXPECT_NE(function, nullptr);
    }
    EXPECT_EQ(&Sqlite(), &Sqlite());
    // The very library the dynamic linker gave this program, which links it.
    EXPECT_EQ(Sqlite().step, &::sqlite3_step);
}

struct UnloadableCase
{
    const char* name;
    const char* soname;
    const char* why; // what the message says between the library and "(install libsqlite3-0)"
};

class SqliteUnloadableTest : public ::testing::TestWithParam<UnloadableCase>
{
};

TEST_P(SqliteUnloadableTest, SaysWhichLibraryAndWhatToInstall)
{
    const UnloadableCase& given = GetParam();
    try {
        LoadSqlite(given.soname);
        FAIL() << given.soname << " was loaded";
    } catch (const HistoryError& error) {
        const std::string said = error.what();
        EXPECT_EQ(
            said.rfind(std::string("SQLite's library ") + given.soname + " could not be loaded: ",
                       0),
            0u)
            << said;
        EXPECT_NE(said.find(given.why), std::string::npos) << said;
        EXPECT_TRUE(said.ends_with(" (install libsqlite3-0)")) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, SqliteUnloadableTest,
    ::testing::Values(
        UnloadableCase{"NotInstalled", "libmmp-no-such-sqlite3.so.0",
                       "cannot open shared object file"},
        // A path would be taken as it stands: a libsqlite3.so.0 in the current folder, say.
        UnloadableCase{"RelativePath", "./libsqlite3.so.0", "not a library's soname"},
        UnloadableCase{"AnotherLibrary", "libpq.so.5",
                       "it lacks sqlite3_bind_blob, sqlite3_bind_int"}),
    RowName{});

} // namespace
} // namespace mmp::test
