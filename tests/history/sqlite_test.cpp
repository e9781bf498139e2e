// SQLite at run time: the library is taken by its soname from where the dynamic linker finds
// the program's own (a library that cannot be loaded: runtimelibrary_test.cpp). (That the window
// maps it only once it keeps an event is the program's road, tests/ui/program_test.sh: this program
// links SQLite itself, to make the files it tries.)

#include "history/historystore.h"
#include "history/sqlite.h"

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

} // namespace
} // namespace mmp::test
