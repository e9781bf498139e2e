// The recorder: events kept off the caller's thread, filled in, and never lost when the store
// fails: they wait in the spool and reach the store once it is back, each once.

#include "history/historyrecorder.h"
#include "history/historyspool.h"
#include "history/sqlitehistorystore.h"
#include "tests/history/historyfixture.h"
#include "tests/support/testnames.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMeter = "00:1A:7D:DA:71:13";

HistoryKind KindOf(int n)
{
    constexpr HistoryKind kKinds[] = {HistoryKind::Read, HistoryKind::Write, HistoryKind::Verify,
                                      HistoryKind::Upload};
    return kKinds[n % 4];
}

// Each kept event is in the store exactly once, as it was kept.
void ExpectEachOnce(const std::string& location, const std::vector<HistoryEvent>& kept)
{
    std::map<std::string, std::vector<HistoryEvent>> stored;
    for (const HistoryEvent& event : OpenHistoryStore(location)->Events({})) {
        stored[event.key].push_back(WithoutId(event));
    }
    EXPECT_EQ(stored.size(), kept.size());
    for (const HistoryEvent& event : kept) {
        ASSERT_EQ(stored[event.key].size(), 1u) << event.key;
        EXPECT_EQ(stored[event.key][0], event) << event.key;
    }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What the program is told: how often, and the last reason.
struct Told
{
    std::mutex lock;
    int count = 0;
    std::string reason;

    std::function<void(const std::string&)> handler()
    {
        return [this](const std::string& why) {
            std::lock_guard guard(lock);
            ++count;
            reason = why;
        };
    }
};

TEST(HistoryRecorderTest, KeptEventsReachTheStoreFilledIn)
{
    const TemporaryFolder folder;
    const std::string location = (folder.path() / "history.sqlite3").string();
    const auto before = std::chrono::system_clock::now();
    HistoryEvent given = SampleEvent(HistoryKind::Write, kMeter, 4711, 1);
    {
        HistoryRecorder recorder({.location = location, .spool = folder.path() / "spool"});
        HistoryEvent bare;
        bare.kind = HistoryKind::Read;
        bare.address = kMeter;
        for (int n = 0; n < 20; ++n) {
            recorder.Keep(bare);
        }
        recorder.Keep(given);
        // Ends without a Flush: the destructor writes what is queued.
    }
    const auto after = std::chrono::system_clock::now();

    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::vector<HistoryEvent> events = OpenHistoryStore(location)->Events({});
    ASSERT_EQ(events.size(), 21u);
    std::set<std::string> keys;
    for (const HistoryEvent& event : events) {
        if (event.key == given.key) {
            EXPECT_EQ(WithoutId(event), given); // what was given stays
            continue;
        }
        keys.insert(event.key);
        EXPECT_EQ(event.key.size(), 32u);
        EXPECT_EQ(event.key.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_GE(event.time, std::chrono::floor<std::chrono::microseconds>(before));
        EXPECT_LE(event.time, after);
        EXPECT_EQ(event.station, host);
        EXPECT_FALSE(event.operatorName.empty());
    }
    EXPECT_EQ(keys.size(), 20u);
}

// Events spooled for one store wait for that store: the recorder of another store leaves them
// where they are, and the first store's recorder delivers them once it is back. A bench that
// changes its store while events wait so keeps each event in the history it was kept for.
TEST(HistoryRecorderTest, EventsWaitForTheStoreTheyWereKeptFor)
{
    const TemporaryFolder folder;
    const std::string bench = (folder.path() / "bench.sqlite3").string();
    const std::string shared = (folder.path() / "shared.sqlite3").string();
    const std::filesystem::path spool = SpoolOf({.location = shared});
    EXPECT_NE(spool, SpoolOf({.location = bench}));
    // One store however its file is spelled.
    EXPECT_EQ(LegacyHistorySpoolOf(std::filesystem::relative(shared).string()), spool);
    EXPECT_EQ(LegacyHistorySpoolOf((folder.path() / "x" / ".." / "shared.sqlite3").string()),
              spool);

    std::vector<HistoryEvent> kept;
    {
        const auto serverDown = []() -> std::unique_ptr<HistoryStore> {
            throw HistoryError("the server is down");
        };
        HistoryRecorder down({.location = shared, .retry = 1h, .openStore = serverDown});
        for (int n = 0; n < 3; ++n) {
            kept.push_back(SampleEvent(KindOf(n), kMeter, 4711, n));
            down.Keep(kept.back());
        }
    }
    ASSERT_FALSE(HistorySpool(spool).Empty());

    const HistoryEvent own = SampleEvent(HistoryKind::Read, kMeter, 4711, 99);
    {
        HistoryRecorder other({.location = bench});
        other.Keep(own);
    }
    ExpectEachOnce(bench, {own});
    EXPECT_FALSE(HistorySpool(spool).Empty());

    {
        HistoryRecorder back({.location = shared}); // drains as it starts
    }
    ExpectEachOnce(shared, kept);
    EXPECT_TRUE(HistorySpool(spool).Empty());
    std::filesystem::remove(spool);
}

// The kinds of failure: the file read-only (root writes through permissions: then the file is
// made immutable), the disk full (SQLite's own page limit), the server stopped. The store works
// for the first events of a row that says so, then fails mid-way.
struct FailureCase
{
    std::string name;
    enum class Fault
    {
        ReadOnly,
        Full,
        ServerStopped,
    } fault;
    int keptBeforeFailure;

    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

class HistoryRecorderFailureTest : public testing::TestWithParam<FailureCase>
{
protected:
    using Fault = FailureCase::Fault;

    void SetUp() override
    {
        if (GetParam().fault == Fault::ServerStopped) {
            if (!PostgresServer::Wanted()) {
                GTEST_SKIP() << "MMP_POSTGRES=0: the PostgreSQL tests are off";
            }
            m_location = NewPostgresDatabase();
            ASSERT_FALSE(m_location.empty());
        } else {
            m_location = (m_folder.path() / "history.sqlite3").string();
        }
        OpenHistoryStore(m_location); // the store exists; the recorder opens it afresh
    }

    void TearDown() override
    {
        if (m_broken) {
            SetBroken(false);
        }
    }

    // Breaks the store as the row says, or mends it.
    void SetBroken(bool broken)
    {
        m_broken = broken;
        switch (GetParam().fault) {
        case Fault::ReadOnly:
            if (::geteuid() == 0) {
                ASSERT_TRUE(SetImmutable(broken))
                    << "root writes through permissions, and this file system cannot set or "
                       "clear the file's immutable flag";
            } else {
                ASSERT_EQ(::chmod(m_location.c_str(), broken ? 0444 : 0644), 0);
            }
            break;
        case Fault::Full:
            m_full = broken;
            break;
        case Fault::ServerStopped:
            ASSERT_EQ(broken ? SharedPostgresServer().Stop() : SharedPostgresServer().Start(), "");
            break;
        }
    }

    bool SetImmutable(bool on)
    {
        const int fd = ::open(m_location.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return done;
    }

    HistoryRecorderOptions Options()
    {
        HistoryRecorderOptions options;
        options.location = m_location;
        options.spool = m_folder.path() / "spool";
        options.retry = 100ms;
        options.onUnavailable = m_told.handler();
        if (GetParam().fault == Fault::Full) {
            // A limit below the file's size holds it at its size: the next page it needs fails
            // with SQLITE_FULL, as a full disk does.
            options.openStore = [this] {
                return OpenSqliteHistoryStore(
                    m_location,
                    {.busyTimeOut = 5s,
                     .maxPageCount = m_full ? std::optional<std::int64_t>(1) : std::nullopt});
            };
        }
        return options;
    }

    TemporaryFolder m_folder;
    std::string m_location;
    std::atomic<bool> m_full{false};
    bool m_broken = false;
    Told m_told;
};

TEST_P(HistoryRecorderFailureTest, EventsWaitInTheSpoolAndReachTheStoreOnceWhenItIsBack)
{
    const FailureCase& row = GetParam();
    constexpr int kEvents = 24;
    auto recorder = std::make_unique<HistoryRecorder>(Options());
    std::vector<HistoryEvent> kept;
    for (int n = 0; n < kEvents; ++n) {
        if (n == row.keptBeforeFailure) {
            recorder->Flush();
            EXPECT_EQ(m_told.count, 0);
            SetBroken(true);
        }
        kept.push_back(SampleEvent(KindOf(n), kMeter, 4711, n));
        recorder->Keep(kept.back());
    }
    recorder->Flush();
    const HistorySpool spool(m_folder.path() / "spool");
    EXPECT_FALSE(spool.Empty());
    {
        std::lock_guard guard(m_told.lock);
        EXPECT_EQ(m_told.count, 1);
        EXPECT_EQ(
            m_told.reason.rfind(row.fault == Fault::ServerStopped ? "PostgreSQL " : "SQLite ", 0),
            0u)
            << m_told.reason;
    }

    SetBroken(false);
    // The recorder tries again every 100 ms: the spool empties with no new event.
    EXPECT_TRUE(WaitUntil([&] { return spool.Empty(); }));
    recorder.reset();
    ExpectEachOnce(m_location, kept);
    EXPECT_EQ(m_told.count, 1); // said once
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HistoryRecorderFailureTest,
    testing::Values(FailureCase{"SQLiteReadOnly", FailureCase::Fault::ReadOnly, 0},
                    FailureCase{"SQLiteDiskFull", FailureCase::Fault::Full, 0},
                    FailureCase{"PostgreSQLServerStopped", FailureCase::Fault::ServerStopped, 5}),
    RowName());

// By default a store that failed is tried again after 30 s, or at once when a new event comes:
// a file that could not be made (a file stood where its folder goes) and then can.
TEST(HistoryRecorderTest, AFailedStoreIsTriedAgainAtTheNextEventOrAfterThePeriod)
{
    EXPECT_EQ(HistoryRecorderOptions{}.retry, 30s);
    const TemporaryFolder folder;
    const std::filesystem::path blocked = folder.path() / "share";
    std::ofstream(blocked) << "not a folder";
    const std::string location = (blocked / "history.sqlite3").string();
    Told told;
    const HistorySpool spool(folder.path() / "spool");
    std::vector<HistoryEvent> kept{SampleEvent(HistoryKind::Read, kMeter, 1, 1),
                                   SampleEvent(HistoryKind::Write, kMeter, 1, 2)};
    {
        HistoryRecorder recorder(
            {.location = location, .spool = spool.file(), .onUnavailable = told.handler()});
        recorder.Keep(kept[0]);
        recorder.Flush();
        EXPECT_FALSE(spool.Empty());
        std::filesystem::remove(blocked);
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(spool.Empty()); // not before the period
        recorder.Keep(kept[1]);
        recorder.Flush();
        EXPECT_TRUE(spool.Empty());
    }
    EXPECT_EQ(told.count, 1);
    EXPECT_EQ(told.reason.rfind("SQLite " + location + ": cannot open: ", 0), 0u) << told.reason;
    ExpectEachOnce(location, kept);
}

// A program that ended after the store took the spool's events but before it emptied the spool
// (or one whose last line was cut short): the next recorder replays it, and the store keeps
// each event once.
TEST(HistoryRecorderTest, ASpoolLeftByACrashIsReplayedOnce)
{
    const TemporaryFolder folder;
    const std::string location = (folder.path() / "history.sqlite3").string();
    std::vector<HistoryEvent> kept;
    for (int n = 0; n < 6; ++n) {
        kept.push_back(SampleEvent(KindOf(n), kMeter, 4711, n));
    }
    {
        const std::unique_ptr<HistoryStore> store = OpenHistoryStore(location);
        store->Append(kept[0]);
        store->Append(kept[1]);
    }
    {
        std::ofstream spool(folder.path() / "spool");
        for (const HistoryEvent& event : kept) {
            spool << SpoolLine(event) << '\n';
        }
        const std::string cut = SpoolLine(SampleEvent(HistoryKind::Read, kMeter, 4711, 99));
        spool << cut.substr(0, cut.size() / 2);
    }
    const HistorySpool spool(folder.path() / "spool");
    {
        Told told;
        HistoryRecorder recorder(
            {.location = location, .spool = spool.file(), .onUnavailable = told.handler()});
        EXPECT_TRUE(WaitUntil([&] { return spool.Empty(); }));
        EXPECT_EQ(told.count, 0);
    }
    ExpectEachOnce(location, kept);
}

// The window and dlmx on one bench: one file, one spool, events kept at once from both.
TEST(HistoryRecorderTest, TwoProgramsKeepEveryEventInOneFile)
{
    const TemporaryFolder folder;
    const std::string location = (folder.path() / "history.sqlite3").string();
    std::vector<HistoryEvent> kept[2];
    auto program = [&](int which) {
        HistoryRecorder recorder({.location = location, .spool = folder.path() / "spool"});
        for (int n = 0; n < 100; ++n) {
            HistoryEvent event = SampleEvent(KindOf(n), kMeter, 4711, n);
            event.key += which ? "-dlmx" : "-window";
            kept[which].push_back(event);
            recorder.Keep(event);
        }
    };
    std::thread window(program, 0);
    std::thread dlmx(program, 1);
    window.join();
    dlmx.join();
    std::vector<HistoryEvent> all = kept[0];
    all.insert(all.end(), kept[1].begin(), kept[1].end());
    ExpectEachOnce(location, all);
}

} // namespace
} // namespace mmp::test
