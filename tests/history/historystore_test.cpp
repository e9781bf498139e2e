// The history's store on both back ends: events kept byte for byte, a key kept once, the
// schema brought forward from every earlier version and a newer one left alone, two programs
// writing at once; then what only one back end has.

#include "files/fileio.h"
#include "history/historyplatform.h"
#include "history/historyrecorder.h"
#include "history/historyschema.h"
#include "history/historystore.h"
#include "history/postgreshistorystore.h"
#include "history/sqlitehistorystore.h"
#include "tests/history/historyfixture.h"
#include "tests/support/environment.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mmp::test {
namespace {

using namespace std::chrono_literals;

// The two addresses differ in the last digit alone, so a filter that compared only part of an
// address would mix up the two meters' events.
constexpr const char* kMeterA = "00:1A:7D:DA:71:13";
constexpr const char* kMeterB = "00:1A:7D:DA:71:14";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// SQL on a SQLite file through a connection of the test's own.
std::string SqliteExecute(const std::filesystem::path& file, const std::string& sql)
{
    std::filesystem::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    std::string failed;
    if (sqlite3_open(PathText(file).c_str(), &db) != SQLITE_OK) {
        failed = sqlite3_errmsg(db);
    } else if (char* error = nullptr;
               sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        failed = error ? error : "failed";
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return failed;
}

std::string SqliteQuery(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(PathText(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            value = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// Fixture("sqlite", 0) is history/sqlite-v0.sql under the test data folder.
std::filesystem::path Fixture(const std::string& backend, int version)
{
    return std::filesystem::path(MMP_TEST_DATA) / "history" /
           (backend + "-v" + std::to_string(version) + ".sql");
}

struct Backend
{
    std::string name;
    bool postgres;

    // GoogleTest finds this by argument lookup and prints the row's name in its messages instead
    // of the raw bytes of the struct.
    friend void PrintTo(const Backend& row, std::ostream* out) { *out << row.name; }
};

// Each test gets a store of its own: a file in a new folder, or a new database on the test
// program's PostgreSQL server.
class HistoryBackendTest : public testing::TestWithParam<Backend>
{
protected:
    // Both the skip and a failed assertion here keep the test's body from running, so a body can
    // rely on a location that is set. The check comes first so that no database is asked for when
    // PostgreSQL is off.
    void SetUp() override
    {
        if (GetParam().postgres && !PostgresServer::Wanted()) {
            GTEST_SKIP() << "MMP_POSTGRES=0: the PostgreSQL tests are off";
        }
        m_location = NewLocation();
        ASSERT_FALSE(m_location.empty());
    }

    // For SQLite this only makes up a path, bench1, bench2 and so on, and creates nothing: whoever
    // opens the store first has to make the folder and the file. A test may call it again to start
    // over with an untouched store.
    std::string NewLocation()
    {
        if (GetParam().postgres) {
            return NewPostgresDatabase();
        }
        return (m_folder.path() / ("bench" + std::to_string(++m_files)) / "history.sqlite3")
            .string();
    }

    // What follows the last slash of the URI, which is the database's name as long as no
    // parameters come after it. Only the PostgreSQL branches use it.
    std::string Database() const { return m_location.substr(m_location.rfind('/') + 1); }

    // Runs the back end's SQL on the store behind the program's back.
    std::string Execute(const std::string& sql)
    {
        if (GetParam().postgres) {
            return SharedPostgresServer().RunCommand(Database(), sql);
        }
        return SqliteExecute(m_location, sql);
    }

    std::string Query(const std::string& sql)
    {
        if (GetParam().postgres) {
            return SharedPostgresServer().Query(Database(), sql);
        }
        return SqliteQuery(m_location, sql);
    }

    // PostgreSQL keeps the version in a table's row, SQLite in the integer that its file header
    // reserves for the application. A query that fails gives an empty string, on which std::stoi
    // throws, so a missing version cannot pass for 0.
    int StoredVersion()
    {
        return std::stoi(Query(GetParam().postgres ? "SELECT version FROM history_schema"
                                                   : "PRAGMA user_version"));
    }

    // Fills the store at m_location, which must still be unused, and returns an empty string on
    // success. A missing script is reported as a failure, so raising the schema version without
    // adding the fixture for the version before makes the test fail.
    std::string MakeFromScript(int version)
    {
        const std::filesystem::path script =
            Fixture(GetParam().postgres ? "postgresql" : "sqlite", version);
        if (!std::filesystem::exists(script)) {
            return "no fixture " + script.string();
        }
        if (GetParam().postgres) {
            return SharedPostgresServer().RunScript(Database(), script);
        }
        // The script is read whole because sqlite3_exec runs all statements of one string in turn.
        std::ifstream in(script);
        std::ostringstream sql;
        sql << in.rdbuf();
        return SqliteExecute(m_location, sql.str());
    }

    // Each call opens the same location anew, so a second store opened while the first is alive
    // stands for the other program.
    std::unique_ptr<HistoryStore> Open() { return OpenHistoryStore(m_location); }

    TemporaryFolder m_folder;
    int m_files = 0;
    // Every helper above works on this location, so assigning a new one moves them all to another
    // store.
    std::string m_location;
};

// The events are appended in a shuffled order, and the expected list is then built in order of
// time with the ids the store gave. Every read is compared with that list or a part of it.
TEST_P(HistoryBackendTest, EventsComeBackByteForByteOldestFirst)
{
    const std::unique_ptr<HistoryStore> store = Open();
    const std::vector<HistoryEvent> events{
        SampleEvent(HistoryKind::Read, kMeterA, 4711, 1),
        SampleEvent(HistoryKind::Write, kMeterA, 4711, 2),
        SampleEvent(HistoryKind::Verify, kMeterA, 4711, 3),
        SampleEvent(HistoryKind::Upload, kMeterA, 4711, 4),
        SampleEvent(HistoryKind::Read, kMeterB, 815, 5),
    };
    // Kept out of order, as a spool replayed late keeps them.
    std::map<std::string, std::int64_t> ids;
    // events[1] goes in first and events[0] third. If ids rise with each append, a store that
    // sorted by id would return events[1] first and fail the comparison below.
    for (const int i : {1, 4, 0, 2, 3}) {
        ids[events[i].key] = store->Append(events[i]);
        EXPECT_GT(ids[events[i].key], 0);
    }
    std::set<std::int64_t> distinct;
    for (const auto& [key, id] : ids) {
        distinct.insert(id);
    }
    // The set drops duplicates, so a size of 5 proves that no two events share an id.
    EXPECT_EQ(distinct.size(), events.size());

    std::vector<HistoryEvent> expected;
    for (const HistoryEvent& event : events) {
        HistoryEvent kept = event;
        // The id is the one field the store fills in. Everything else must equal what was handed
        // to Append.
        kept.id = ids[event.key];
        expected.push_back(kept);
        const std::optional<HistoryEvent> one = store->Event(kept.id);
        ASSERT_TRUE(one);
        EXPECT_EQ(*one, kept);
    }
    // An empty filter leaves nothing out.
    EXPECT_EQ(store->Events({}), expected);
    // The upload tells no serial, so the filter for 4711 finds the events at 0 to 2, while the
    // filter for the address below finds 0 to 3.
    EXPECT_EQ(store->Events({.serial = 4711, .address = std::nullopt}),
              std::vector<HistoryEvent>(expected.begin(), expected.begin() + 3));
    EXPECT_EQ(store->Events({.serial = std::nullopt, .address = kMeterA}),
              std::vector<HistoryEvent>(expected.begin(), expected.begin() + 4));
    EXPECT_EQ(store->Events({.serial = 815, .address = kMeterB}),
              std::vector<HistoryEvent>{expected[4]});
    // Both values are in the store, but in no single event: the two parts of a filter must match
    // together.
    EXPECT_TRUE(store->Events({.serial = 815, .address = kMeterA}).empty());
    // An id that is not there gives an empty optional, not an exception.
    EXPECT_FALSE(store->Event(ids[events[4].key] + 1000));

    // The most recently seen first; the serial of a meter's newest event that tells one (an
    // upload's does not).
    const std::vector<HistoryMeter> meters = store->Meters();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0].address, kMeterB);
    EXPECT_EQ(meters[0].serial, 815);
    EXPECT_EQ(meters[0].lastSeen, events[4].time);
    EXPECT_EQ(meters[0].eventCount, 1u);
    EXPECT_EQ(meters[1].address, kMeterA);
    // Meter A's newest event is the upload, so the serial comes from the verify before it, while
    // the time and the count of 4 do include the upload.
    EXPECT_EQ(meters[1].serial, 4711);
    EXPECT_EQ(meters[1].lastSeen, events[3].time);
    EXPECT_EQ(meters[1].eventCount, 4u);

    // Another connection (the other program) reads the same.
    EXPECT_EQ(Open()->Events({}), expected);
}

TEST_P(HistoryBackendTest, AnEventsKeyIsKeptOnce)
{
    const HistoryEvent event = SampleEvent(HistoryKind::Write, kMeterA, 4711, 2);
    const std::unique_ptr<HistoryStore> store = Open();
    const std::int64_t id = store->Append(event);
    // A repeat is no error: the caller gets the id of the event already kept, so sending an event
    // again after an uncertain outcome does no harm.
    EXPECT_EQ(store->Append(event), id);
    // The same key from the other program, with other words: the first stays.
    HistoryEvent again = event;
    again.outcome = "something else";
    EXPECT_EQ(Open()->Append(again), id);
    const std::vector<HistoryEvent> events = store->Events({});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].outcome, event.outcome);
    // Same kind, meter and serial but another sample number, which makes another key: only the key
    // decides whether two events are the same.
    EXPECT_NE(store->Append(SampleEvent(HistoryKind::Write, kMeterA, 4711, 3)), id);
    EXPECT_EQ(store->Events({}).size(), 2u);
}

// The spool's events go in one transaction: all, the ones kept before among them, or none.
TEST_P(HistoryBackendTest, AppendAllKeepsEveryEventOrNone)
{
    const std::unique_ptr<HistoryStore> store = Open();
    const HistoryEvent keptBefore = SampleEvent(HistoryKind::Read, kMeterA, 4711, 1);
    const std::int64_t first = store->Append(keptBefore);
    // The event already kept stands in the middle, so the ids below also show that the result
    // follows the order of the batch and leaves no gap for a repeat.
    std::vector<HistoryEvent> batch{SampleEvent(HistoryKind::Write, kMeterA, 4711, 2), keptBefore,
                                    SampleEvent(HistoryKind::Upload, kMeterA, 4711, 3)};
    const std::vector<std::int64_t> ids = store->AppendAll(batch);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], first);
    // One event from before and two new ones; the repeat adds none.
    EXPECT_EQ(store->Events({}).size(), 3u);
    EXPECT_EQ(WithoutId(*store->Event(ids[2])), batch[2]);

    // A kind the schema does not know fails the whole batch.
    std::vector<HistoryEvent> failing{SampleEvent(HistoryKind::Read, kMeterB, 815, 4),
                                      SampleEvent(HistoryKind::Read, kMeterB, 815, 5)};
    // The value lies outside the kinds the program names. The event before it is valid, so a batch
    // kept one by one would leave 4 events behind instead of 3.
    failing[1].kind = static_cast<HistoryKind>(9);
    EXPECT_THROW(store->AppendAll(failing), HistoryError);
    EXPECT_EQ(store->Events({}).size(), 3u);
    // And the store goes on.
    EXPECT_EQ(store->AppendAll({failing[0]}).size(), 1u);
    // The event rolled back with the failed batch left no trace of its key, so now it is added as
    // a new one: 3 + 1 = 4, seen through a second connection.
    EXPECT_EQ(Open()->Events({}).size(), 4u);
}

// Every version before this program's has its fixture, a store as that version left it; the
// first open brings it to the current one and it then keeps events.
TEST_P(HistoryBackendTest, EveryEarlierSchemaIsBroughtForward)
{
    // With a current version of 0 the loop would not run once and the test would pass without
    // checking anything.
    ASSERT_GE(HistorySchemaVersion(), 1);
    for (int version = 0; version < HistorySchemaVersion(); ++version) {
        SCOPED_TRACE("from version " + std::to_string(version));
        // Each version needs an untouched store, since the one of the round before has already
        // been brought forward.
        m_location = NewLocation();
        ASSERT_EQ(MakeFromScript(version), "");
        const HistoryEvent event = SampleEvent(HistoryKind::Write, kMeterA, 4711, version);
        std::int64_t id = 0;
        {
            // The inner block closes this store before the version is read and the store is opened
            // again, so the checks see what was really written and not what an open store holds in
            // memory.
            const std::unique_ptr<HistoryStore> store = Open();
            id = store->Append(event);
        }
        EXPECT_EQ(StoredVersion(), HistorySchemaVersion());
        const std::unique_ptr<HistoryStore> reopened = Open();
        // Comparing optionals makes a missing event a plain failure instead of a read through an
        // empty optional. The second open also shows that a store already at the current version
        // opens and keeps its events.
        EXPECT_EQ(reopened->Event(id), std::optional<HistoryEvent>([&] {
                      HistoryEvent kept = event;
                      kept.id = id;
                      return kept;
                  }()));
    }
}

TEST_P(HistoryBackendTest, NewerSchemaIsRefusedAndLeftAsItIs)
{
    // One above the current version is the smallest step that must be refused.
    const int newer = HistorySchemaVersion() + 1;
    const std::string made =
        GetParam().postgres ? Execute("CREATE TABLE history_schema (version integer NOT NULL); "
                                      "INSERT INTO history_schema (version) VALUES (" +
                                      std::to_string(newer) + ")")
                            : Execute("CREATE TABLE history_future (x); PRAGMA user_version = " +
                                      std::to_string(newer));
    ASSERT_EQ(made, "");
    // Taken after the store is made and before the program opens it. PostgreSQL has no single file
    // to compare, so the missing event table is checked there instead.
    const std::string before = GetParam().postgres ? std::string() : ReadBytes(m_location);

    try {
        Open();
        // FAIL() returns from the test, so the checks after the catch run only when the open was
        // refused.
        FAIL() << "a store of a newer schema was opened";
    } catch (const HistoryError& error) {
        EXPECT_NE(std::string(error.what()).find("newer program"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(StoredVersion(), newer);
    if (GetParam().postgres) {
        // to_regclass gives NULL for a table that does not exist, where naming the table directly
        // would be an error.
        EXPECT_EQ(Query("SELECT to_regclass('history_event') IS NULL"), "t");
    } else {
        EXPECT_EQ(ReadBytes(m_location), before); // not even its journal mode changed
        // This is SQLite's default mode. A store the program accepts is switched to WAL, which
        // would rewrite the file's header.
        EXPECT_EQ(Query("PRAGMA journal_mode"), "delete");
    }
}

// The window and dlmx on one bench (or two benches on one server) open a new store at the same
// moment and write at once: neither fails, and every event of both is kept.
TEST_P(HistoryBackendTest, TwoWritersAtOnceBothKeepEveryEvent)
{
    constexpr int kEach = 150;
    // Each thread writes only its own element, so no lock is needed. The failure is carried out as
    // text because an exception leaving a thread's function would end the whole test program.
    std::vector<std::string> failures(2);
    auto writer = [&](int program) {
        try {
            // Opened inside the thread, so that creating the schema is part of the race and not
            // only the appends.
            const std::unique_ptr<HistoryStore> store = Open();
            for (int n = 0; n < kEach; ++n) {
                // Both threads count through the same numbers; the meter's address is what keeps
                // their keys apart.
                store->Append(SampleEvent(HistoryKind::Read, program ? kMeterA : kMeterB, 1, n));
            }
        } catch (const HistoryError& error) {
            failures[program] = error.what();
        }
    };
    std::thread window(writer, 0);
    std::thread dlmx(writer, 1);
    window.join();
    dlmx.join();
    // Read only after both joins. Two empty strings mean that neither writer failed.
    EXPECT_EQ(failures, std::vector<std::string>(2));

    const std::unique_ptr<HistoryStore> store = Open();
    std::set<std::string> keys;
    for (const HistoryEvent& event : store->Events({})) {
        keys.insert(event.key);
    }
    // 300 different keys: a lost event or one kept under the other writer's key would make the set
    // smaller.
    EXPECT_EQ(keys.size(), 2u * kEach);
    // Adding 0u makes the count unsigned, so that the comparison with size() does not mix signs.
    EXPECT_EQ(store->Events({.serial = std::nullopt, .address = kMeterA}).size(), kEach + 0u);
}

// --since and --limit alone and with a meter: the events from a time on, the newest N of
// those that match, always oldest first; a limit beyond the events takes them all.
TEST_P(HistoryBackendTest, FilterTakesEventsSinceATimeAndTheNewestN)
{
    const std::unique_ptr<HistoryStore> store = Open();
    std::vector<HistoryEvent> kept; // by n: A 0..5, B 6..9, kept out of order
    for (int n = 0; n < 10; ++n) {
        kept.push_back(n < 6 ? SampleEvent(HistoryKind::Read, kMeterA, 4711, n)
                             : SampleEvent(HistoryKind::Read, kMeterB, 815, n));
    }
    for (const int n : {3, 0, 9, 1, 6, 2, 8, 4, 7, 5}) {
        kept[n].id = store->Append(kept[n]);
    }
    const auto ns = [&](const HistoryFilter& filter) {
        std::vector<int> found;
        for (const HistoryEvent& event : store->Events(filter)) {
            found.push_back(
                static_cast<int>(std::find(kept.begin(), kept.end(), event) - kept.begin()));
        }
        return found;
    };
    const HistoryTime fourth = kept[4].time;
    EXPECT_EQ(ns({.serial = std::nullopt, .address = std::nullopt, .since = fourth}),
              (std::vector<int>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(ns({.serial = std::nullopt, .address = std::nullopt, .since = fourth + 1us}),
              (std::vector<int>{5, 6, 7, 8, 9}));
    EXPECT_EQ(ns({.serial = std::nullopt, .address = std::nullopt, .limit = 3}),
              (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(ns({.serial = 4711, .address = std::nullopt, .limit = 2}), (std::vector<int>{4, 5}));
    EXPECT_EQ(ns({.serial = std::nullopt, .address = kMeterA, .since = kept[1].time, .limit = 2}),
              (std::vector<int>{4, 5}));
    EXPECT_EQ(ns({.serial = 815, .address = kMeterB, .since = kept[8].time, .limit = 100}),
              (std::vector<int>{8, 9}));
    EXPECT_EQ(ns({.serial = 4711, .address = std::nullopt, .since = kept[9].time}),
              std::vector<int>{});
}

// The listing hands the events over one by one; a visitor that gives up (dlmx whose output
// went away) ends the reading, and the store serves the next call.
TEST_P(HistoryBackendTest, EachEventStopsWhereTheVisitorThrowsAndTheStoreGoesOn)
{
    const std::unique_ptr<HistoryStore> store = Open();
    for (int n = 0; n < 2500; n += 500) {
        std::vector<HistoryEvent> batch;
        for (int i = n; i < n + 500; ++i) {
            batch.push_back(SampleEvent(HistoryKind::Read, kMeterA, 4711, i));
        }
        store->AppendAll(batch);
    }
    int seen = 0;
    HistoryTime last{};
    EXPECT_THROW(store->EachEvent({},
                                  [&](const HistoryEvent& event) {
                                      EXPECT_GT(event.time, last);
                                      last = event.time;
                                      if (++seen == 1500) {
                                          throw std::runtime_error("output closed");
                                      }
                                  }),
                 std::runtime_error);
    EXPECT_EQ(seen, 1500);
    store->Append(SampleEvent(HistoryKind::Read, kMeterB, 815, 1));
    EXPECT_EQ(store->Events({}).size(), 2501u);
}

// The PostgreSQL row is listed even where its tests are turned off; SetUp then skips each of them.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryBackendTest,
                         testing::Values(Backend{"SQLite", false}, Backend{"PostgreSQL", true}),
                         RowName());

// ---- SQLite --------------------------------------------------------------------------------

TEST(SqliteHistoryTest, FileAndFoldersAreTheUsersAloneInWalMode)
{
    const TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "share" / "mmp" / "history.sqlite3";
    OpenHistoryStore(file.string())->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, 1));
    for (const std::filesystem::path& made :
         {file.parent_path(), file.parent_path().parent_path()}) {
#ifdef _WIN32
        EXPECT_EQ(OthersWithAccess(made), "") << made;
#else
        struct stat status
        {
        };
        ASSERT_EQ(::stat(made.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
#endif
    }
    EXPECT_EQ(SqliteQuery(file, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(OpenSqliteHistoryStore(file)->Describe(), "SQLite " + file.string());

    // In a folder that was there already, under the usual umask, the file and its companions
    // are the user's alone too.
    const std::filesystem::path inExisting = folder.path() / "history.sqlite3";
#ifdef _WIN32
    // The folder others may read: Everyone's right to read, inherited by what is made in it.
    ASSERT_TRUE(SetAccess(folder.path(), "D:P(A;OICI;FA;;;ME)(A;OICI;FR;;;WD)"));
    ASSERT_NE(OthersWithAccess(folder.path()), "");
    OpenHistoryStore(PathText(inExisting))->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, 1));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path made = inExisting;
        made += suffix;
        if (std::filesystem::exists(made)) {
            EXPECT_EQ(OthersWithAccess(made), "") << made;
        } else {
            EXPECT_STRNE(suffix, "") << made;
        }
    }
#else
    const mode_t was = ::umask(022);
    OpenHistoryStore(inExisting.string())->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, 1));
    ::umask(was);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status
        {
        };
        const std::string made = inExisting.string() + suffix;
        if (::stat(made.c_str(), &status) == 0) {
            EXPECT_EQ(status.st_mode & 07777, 0600u) << made;
        } else {
            EXPECT_STRNE(suffix, "") << made;
        }
    }
#endif
}

// The window and dlmx started together on a new bench open the same new file at once: each
// waits for the other's first steps (the switch to WAL, the schema), neither fails. Two
// processes, as in the field, released together; many new files, as the race is narrow.
TEST(SqliteHistoryTest, TwoProgramsOpenANewFileAtOnce)
{
    const TemporaryFolder folder;
#ifdef _WIN32
    // On Windows a file's locks belong to the handle that took them (LockFileEx), not to the
    // process as POSIX locks do: two connections of one process contend for the new file as two
    // programs do, each from a thread of its own.
    for (int round = 0; round < 40; ++round) {
        const std::filesystem::path file =
            folder.path() / ("history-" + std::to_string(round) + ".sqlite3");
        std::atomic<bool> go{false};
        auto program = [&](int n) {
            while (!go) {
                std::this_thread::yield();
            }
            try {
                OpenHistoryStore(PathText(file))
                    ->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, n));
                return true;
            } catch (const HistoryError& error) {
                std::fprintf(stderr, "round %d, program %d: %s\n", round, n, error.what());
                return false;
            }
        };
        bool dlmxKept = false;
        std::thread dlmx([&] { dlmxKept = program(1); });
        go = true;
        const bool windowKept = program(0);
        dlmx.join();
        EXPECT_TRUE(windowKept) << "round " << round;
        EXPECT_TRUE(dlmxKept) << "round " << round;
        EXPECT_EQ(OpenHistoryStore(PathText(file))->Events({}).size(), 2u) << "round " << round;
        if (HasFailure()) {
            return;
        }
    }
#else
    for (int round = 0; round < 40; ++round) {
        const std::filesystem::path file =
            folder.path() / ("history-" + std::to_string(round) + ".sqlite3");
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        auto program = [&](int n) {
            char go = 0;
            if (::read(start[0], &go, 1) != 1) {
                return false;
            }
            try {
                OpenHistoryStore(file.string())
                    ->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, n));
                return true;
            } catch (const HistoryError& error) {
                std::fprintf(stderr, "round %d, program %d: %s\n", round, n, error.what());
                return false;
            }
        };
        const pid_t dlmx = ::fork();
        ASSERT_GE(dlmx, 0);
        if (dlmx == 0) {
            ::_exit(program(1) ? 0 : 1);
        }
        ASSERT_EQ(::write(start[1], "go", 2), 2);
        const bool windowKept = program(0);
        int status = 0;
        ASSERT_EQ(::waitpid(dlmx, &status, 0), dlmx);
        ::close(start[0]);
        ::close(start[1]);
        EXPECT_TRUE(windowKept) << "round " << round;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        EXPECT_EQ(OpenHistoryStore(file.string())->Events({}).size(), 2u) << "round " << round;
        if (HasFailure()) {
            return;
        }
    }
#endif
}

// Neither a symlink in place of the file nor another program's SQLite database becomes a
// history: each is refused with the reason and left as it was.
TEST(SqliteHistoryTest, OnlyAHistoryIsOpened)
{
    const TemporaryFolder folder;
    const std::filesystem::path other = folder.path() / "notes.sqlite3";
    ASSERT_EQ(SqliteExecute(other, "CREATE TABLE note (text TEXT); INSERT INTO note VALUES ('x')"),
              "");
    const std::filesystem::path link = folder.path() / "history.sqlite3";
    std::vector<std::filesystem::path> files{other};
    if (MakeSymlink(other, link, false)) {
        files.insert(files.begin(), link);
    } else {
        std::fprintf(stderr, "the link is not tried: %s\n", kNoSymlinks);
    }
    for (const std::filesystem::path& file : files) {
        try {
            OpenHistoryStore(file.string());
            ADD_FAILURE() << file << " opened";
        } catch (const HistoryError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("SQLite " + file.string() + ": ", 0), 0u)
                << error.what();
        }
    }
    EXPECT_TRUE(files.size() == 1 || std::filesystem::is_symlink(link));
    EXPECT_EQ(SqliteQuery(other, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(SqliteQuery(other, "PRAGMA user_version"), "0");
    EXPECT_EQ(SqliteQuery(other, "SELECT text FROM note"), "x");
}

// The other program's write holds the file for a moment: a write waits for it (5 s by
// default), and only a lock held longer than that fails.
TEST(SqliteHistoryTest, AWriteWaitsForTheOtherProgramsWrite)
{
    EXPECT_EQ(SqliteHistoryOptions{}.busyTimeOut, 5s);
    const TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "history.sqlite3";
    const std::unique_ptr<HistoryStore> store = OpenSqliteHistoryStore(file);
    const std::unique_ptr<HistoryStore> impatient =
        OpenSqliteHistoryStore(file, {.busyTimeOut = 100ms, .maxPageCount = std::nullopt});

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(PathText(file).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THROW(impatient->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, 1)), HistoryError);
    std::thread release([other] {
        std::this_thread::sleep_for(400ms);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(store->Append(SampleEvent(HistoryKind::Read, kMeterA, 1, 2)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    release.join();
    sqlite3_close(other);
    EXPECT_EQ(store->Events({}).size(), 1u);
}

TEST(SqliteHistoryTest, AFileThatIsNoDatabaseIsAHistoryError)
{
    const TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "history.sqlite3";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // open. The file must not be empty, since SQLite takes an empty file for a new database.
    std::ofstream(file) << std::string(4096, 'x');
    try {
        OpenHistoryStore(file.string());
        FAIL() << "opened";
    } catch (const HistoryError& error) {
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the back end and the file.
        EXPECT_EQ(std::string(error.what()).rfind("SQLite " + file.string() + ": ", 0), 0u)
            << error.what();
    }
    // The refused file is neither overwritten nor replaced by a new store.
    EXPECT_EQ(ReadBytes(file), std::string(4096, 'x'));
}

// ---- PostgreSQL ----------------------------------------------------------------------------

// The URI may hold the password; Describe() and every message name the server and the
// database alone.
TEST(PostgresHistoryTest, MessagesNeverShowThePassword)
{
    if (!PostgresServer::Wanted()) {
        GTEST_SKIP() << "MMP_POSTGRES=0: the PostgreSQL tests are off";
    }
    const std::string uri = NewPostgresDatabase();
    ASSERT_FALSE(uri.empty());
    const std::string port = std::to_string(SharedPostgresServer().port());
    const std::string database = uri.substr(uri.rfind('/') + 1);
    const std::string password = "s3cr3t-Pa55";

    const std::string withPassword =
        "postgresql://mmp:" + password + "@127.0.0.1:" + port + "/" + database;
    EXPECT_EQ(OpenHistoryStore(withPassword)->Describe(),
              "PostgreSQL mmp@127.0.0.1:" + port + "/" + database);

    const std::vector<std::pair<std::string, std::string>> failing{
        {"postgres://mmp:" + password + "@127.0.0.1:" + port + "/nosuchdatabase",
         "PostgreSQL mmp@127.0.0.1:" + port + "/nosuchdatabase: cannot connect: "},
        {"postgresql://mmp:" + password + "@127.0.0.1:1/" + database,
         "PostgreSQL mmp@127.0.0.1:1/" + database + ": cannot connect: "},
        {"postgresql://mmp:" + password + "@127.0.0.1:" + port + "/" + database + "?" + password +
             "=1",
         "The PostgreSQL URI"},
    };
    for (const auto& [location, start] : failing) {
        try {
            OpenHistoryStore(location);
            ADD_FAILURE() << "opened " << start;
        } catch (const HistoryError& error) {
            const std::string what = error.what();
            EXPECT_EQ(what.rfind(start, 0), 0u) << what;
            EXPECT_EQ(what.find(password), std::string::npos) << what;
        }
    }
}

// The grants that the README gives a service centre's DBA, run as it has them: a role with
// only those keeps events in a database whose schema its owner made, and lists and reads them
// with every filter, also through the spool's batches.
TEST(PostgresHistoryTest, BenchRoleWithTheReadmesGrantsKeepsAndListsEvents)
{
    if (!PostgresServer::Wanted()) {
        GTEST_SKIP() << "MMP_POSTGRES=0: the PostgreSQL tests are off";
    }
    std::ifstream readme(MMP_README);
    std::string line;
    while (std::getline(readme, line) && line.rfind("A shared database needs", 0) != 0) {
    }
    while (std::getline(readme, line) && line != "```sql") {
    }
    std::string grants;
    while (std::getline(readme, line) && line != "```") {
        grants += line + "\n";
    }
    ASSERT_NE(grants.find("GRANT"), std::string::npos) << "no grants in " << MMP_README;

    const std::string owner = NewPostgresDatabase();
    ASSERT_FALSE(owner.empty());
    const std::string database = owner.substr(owner.rfind('/') + 1);
    OpenHistoryStore(owner); // the owner makes the schema
    static int roles = 0;
    const std::string role = "bench" + std::to_string(++roles) + "_" + database;
    grants = std::regex_replace(grants, std::regex(R"(\bbench\b)"), role);
    grants = std::regex_replace(grants, std::regex(R"(DATABASE meters\b)"), "DATABASE " + database);
    ASSERT_EQ(SharedPostgresServer().RunCommand(database, grants), "");

    const std::string bench = "postgresql://" + role +
                              "@127.0.0.1:" + std::to_string(SharedPostgresServer().port()) + "/" +
                              database;
    const std::unique_ptr<HistoryStore> store = OpenHistoryStore(bench);
    const HistoryEvent read = SampleEvent(HistoryKind::Read, kMeterA, 4711, 1);
    const std::int64_t id = store->Append(read);
    EXPECT_EQ(store->Append(read), id); // kept before: found by its key
    const std::vector<std::int64_t> batch =
        store->AppendAll({SampleEvent(HistoryKind::Write, kMeterA, 4711, 2),
                          SampleEvent(HistoryKind::Upload, kMeterB, 815, 3)});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(store->Event(id), std::optional<HistoryEvent>([&] {
                  HistoryEvent kept = read;
                  kept.id = id;
                  return kept;
              }()));
    EXPECT_EQ(store->Events({}).size(), 3u);
    EXPECT_EQ(
        store->Events({.serial = 4711, .address = kMeterA, .since = read.time + 1us, .limit = 1})
            .size(),
        1u);
    EXPECT_EQ(store->Meters().size(), 2u);
    // An upload kept as it starts and brought up to date at its end.
    HistoryEvent upload = SampleEvent(HistoryKind::Upload, kMeterB, 815, 4);
    upload.acknowledged.reset();
    upload.recordsSent = 100;
    const std::int64_t uploadId = store->Append(upload);
    upload.acknowledged = true;
    upload.recordsSent = 312;
    EXPECT_EQ(store->Append(upload), uploadId);
    EXPECT_EQ(store->Event(uploadId)->recordsSent, 312u);
    // Nothing more than that: the role cannot take an event away.
    EXPECT_NE(SharedPostgresServer().RunCommand(database,
                                                "SET ROLE " + role + "; DELETE FROM history_event"),
              "");
}

// ---- Where the history lives ---------------------------------------------------------------

struct LocationCase
{
    std::string name;
    const char* history;  // MMP_HISTORY, or unset
    const char* dataHome; // XDG_DATA_HOME, or unset
    std::string location;
    std::string spool;
    std::string legacySpool; // of earlier releases, which the recorder takes up
};

class DefaultHistoryLocationTest : public testing::TestWithParam<LocationCase>
{
protected:
    void SetUp() override
    {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) {
                m_saved[name] = value;
            }
            UnsetVariable(name);
        }
    }
    void TearDown() override
    {
        for (const char* name : kNames) {
            if (m_saved.count(name)) {
                SetVariable(name, m_saved[name]);
            } else {
                UnsetVariable(name);
            }
        }
    }
    static void Set(const char* name, const char* value)
    {
        if (value) {
            SetVariable(name, value);
        } else {
            UnsetVariable(name);
        }
    }

    // libpq's variables too: the shared server's spool is named after its port and user.
    static constexpr const char* kNames[] = {"MMP_HISTORY", "XDG_DATA_HOME", "HOME",
                                             "PGHOST",      "PGPORT",        "PGSERVICE"};
    std::map<std::string, std::string> m_saved;
};

#ifdef _WIN32
// On Windows the history lives in the user's Local AppData folder; XDG_DATA_HOME, when it is an
// absolute path, takes its place there too (the tests' own place), named with Windows'
// separators.
TEST_F(DefaultHistoryLocationTest, FollowsTheEnvironment)
{
    const std::filesystem::path local = UserDataHome();
    ASSERT_TRUE(local.is_absolute()) << local;
    struct Row
    {
        const char* history;
        const char* dataHome;
        std::string location;
    };
    const std::string appData = PathText(local / "moisture-meter-programmer");
    for (const Row& row : {
             Row{nullptr, nullptr, appData + "\\history.sqlite3"},
             Row{nullptr, "C:/data/jk", "C:\\data\\jk\\moisture-meter-programmer\\history.sqlite3"},
             Row{nullptr, "data", appData + "\\history.sqlite3"},
             Row{"", "C:\\data\\jk", "C:\\data\\jk\\moisture-meter-programmer\\history.sqlite3"},
             Row{"postgresql://bench@history.shop/service", nullptr,
                 "postgresql://bench@history.shop/service"},
         }) {
        Set("MMP_HISTORY", row.history);
        Set("XDG_DATA_HOME", row.dataHome);
        SCOPED_TRACE(row.dataHome ? row.dataHome : "XDG_DATA_HOME unset");
        EXPECT_EQ(DefaultHistoryLocation(), row.location);
        const std::filesystem::path spool = HistorySpoolOf(DefaultHistoryLocation());
        EXPECT_EQ(PathText(spool.parent_path()), PathText(HistoryDataFolder() / "spool"));
        EXPECT_EQ(spool.filename().string().size(), 16u);
        EXPECT_EQ(LegacyHistorySpoolOf(DefaultHistoryLocation()).parent_path(),
                  HistoryDataFolder());
    }
    Set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(HistoryDataFolder(), local / "moisture-meter-programmer");
}
#else
TEST_P(DefaultHistoryLocationTest, FollowsTheEnvironment)
{
    const LocationCase& row = GetParam();
    Set("MMP_HISTORY", row.history);
    Set("XDG_DATA_HOME", row.dataHome);
    Set("HOME", "/home/jkowalski");
    EXPECT_EQ(DefaultHistoryLocation(), row.location);
    EXPECT_EQ(HistorySpoolOf(DefaultHistoryLocation()).string(), row.spool);
    EXPECT_EQ(LegacyHistorySpoolOf(DefaultHistoryLocation()).string(), row.legacySpool);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DefaultHistoryLocationTest,
    testing::Values(
        LocationCase{"NothingSet", nullptr, nullptr,
                     "/home/jkowalski/.local/share/moisture-meter-programmer/history.sqlite3",
                     "/home/jkowalski/.local/share/moisture-meter-programmer/spool/"
                     "70ceecab43229185",
                     "/home/jkowalski/.local/share/moisture-meter-programmer/history-spool"},
        LocationCase{"DataHome", nullptr, "/data/jk",
                     "/data/jk/moisture-meter-programmer/history.sqlite3",
                     "/data/jk/moisture-meter-programmer/spool/b5a3d1050f79da17",
                     "/data/jk/moisture-meter-programmer/history-spool"},
        LocationCase{"RelativeDataHomeIgnored", nullptr, "data",
                     "/home/jkowalski/.local/share/moisture-meter-programmer/history.sqlite3",
                     "/home/jkowalski/.local/share/moisture-meter-programmer/spool/"
                     "70ceecab43229185",
                     "/home/jkowalski/.local/share/moisture-meter-programmer/history-spool"},
        LocationCase{"SharedServer", "postgresql://bench@history.shop/service", "/data/jk",
                     "postgresql://bench@history.shop/service",
                     "/data/jk/moisture-meter-programmer/spool/303ba8b1b4ca6ea8",
                     "/data/jk/moisture-meter-programmer/history-spool-554744A7F99217F1"},
        LocationCase{"EmptyHistoryIsUnset", "", "/data/jk",
                     "/data/jk/moisture-meter-programmer/history.sqlite3",
                     "/data/jk/moisture-meter-programmer/spool/b5a3d1050f79da17",
                     "/data/jk/moisture-meter-programmer/history-spool"}),
    RowName());
#endif

TEST(HistoryKindTest, NamesRoundTrip)
{
    for (const HistoryKind kind :
         {HistoryKind::Read, HistoryKind::Write, HistoryKind::Verify, HistoryKind::Upload}) {
        EXPECT_EQ(ParseHistoryKind(HistoryKindName(kind)), kind);
    }
    // The round trip would pass with any set of distinct names, so one spelling is pinned here.
    EXPECT_EQ(HistoryKindName(HistoryKind::Upload), "upload");
    // Parsing respects case, and an unknown or empty name gives an empty optional, not a default
    // kind.
    EXPECT_EQ(ParseHistoryKind("Read"), std::nullopt);
    EXPECT_EQ(ParseHistoryKind(""), std::nullopt);
}

} // namespace
} // namespace mmp::test
