// libpq at run time: a bench on its SQLite history never loads PostgreSQL's client library (nor
// libssl, Kerberos and LDAP with it); a missing libpq is said in words that name what to install
// (runtimelibrary_test.cpp).

#include "files/fileio.h"
#include "history/historylocation.h"
#include "history/historyrecorder.h"
#include "history/libpq.h"
#include "tests/history/historyfixture.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace mmp::test {
namespace {

bool LibpqMapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libpq.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What the window and dlmx do with their own SQLite file: the location resolved, its spool
// named, an event kept and taken to the store, the events listed; then a PostgreSQL location
// read. In a process of its own, which no other test has had load libpq. 0 when libpq came only
// with the PostgreSQL location; otherwise says why on standard error.
int KeepOnSqliteThenReadAPostgresLocation(const std::filesystem::path& folder)
{
    if (LibpqMapped()) {
        std::fputs("libpq is mapped at the start\n", stderr);
        return 1;
    }
    const std::string location = PathText(folder / "history.sqlite3");
    {
        HistoryRecorderOptions options;
        options.location = location;
        options.spool = folder / "spool";
        HistoryRecorder recorder(options);
        recorder.Keep(SampleEvent(HistoryKind::Read, "00:1A:7D:DA:71:13", 4242, 1));
        recorder.Flush();
    }
    if (OpenHistoryStore(location)->Events({}).size() != 1) {
        std::fputs("the SQLite history does not hold the event\n", stderr);
        return 1;
    }
    if (LibpqMapped()) {
        std::fputs("libpq is mapped for a SQLite history\n", stderr);
        return 1;
    }
    if (!ResolveHistoryPlace("postgresql://bench@history.example.lan/meters").postgres) {
        std::fputs("the PostgreSQL location is not read as one\n", stderr);
        return 1;
    }
    if (!LibpqMapped()) {
        std::fputs("libpq is not mapped once a PostgreSQL location is read\n", stderr);
        return 1;
    }
    return 0;
}

TEST(LibpqTest, StaysUnloadedForASqliteHistory)
{
    // The child is this program started anew for this test alone: no test before it in the
    // same process can have loaded libpq.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    EXPECT_EXIT(std::exit(KeepOnSqliteThenReadAPostgresLocation(folder.path())),
                ::testing::ExitedWithCode(0), "");
}

TEST(LibpqTest, TakesEveryFunctionFromTheInstalledLibrary)
{
    const LibpqFunctions libpq = LoadLibpq(kLibpqSoname);
    for (const void* function :
         {reinterpret_cast<const void*>(libpq.clear), reinterpret_cast<const void*>(libpq.status),
          reinterpret_cast<const void*>(libpq.conninfoParse),
          reinterpret_cast<const void*>(libpq.execParams)}) {
        EXPECT_NE(function, nullptr);
    }
    EXPECT_EQ(&Libpq(), &Libpq());
    EXPECT_EQ(Libpq().status, libpq.status);
}

} // namespace
} // namespace mmp::test
