// The recorder: events kept off the caller's thread, filled in, and never lost when the store
// fails: they wait in the spool and reach the store once it is back, each once.

#include "files/fileio.h"
#include "history/historyrecorder.h"
#include "history/historyspool.h"
#include "history/sqlitehistorystore.h"
#include "tests/history/historyfixture.h"
#include "tests/support/environment.h"
#include "tests/support/testnames.h"

#include <atomic>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// What the program is told: how often, and the reasons.
struct Told
{
    std::mutex lock;
    int count = 0;
    std::string reason; // the last
    std::vector<std::string> reasons;

    std::function<void(const std::string&)> handler()
    {
        return [this](const std::string& why) {
            std::lock_guard guard(lock);
            ++count;
            reason = why;
            reasons.push_back(why);
        };
    }
};

// The computer's name, as the system tells it to any program.
std::string HostName()
{
#ifdef _WIN32
    WSADATA winsock{};
    WSAStartup(MAKEWORD(2, 2), &winsock);
    char host[256] = {};
    const bool named = ::gethostname(host, sizeof host - 1) == 0;
    WSACleanup();
    return named ? host : "";
#else
    char host[HOST_NAME_MAX + 1] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
#endif
}

#ifdef _WIN32
// This test program again, running the current test alone, with one variable set for it: the
// Windows stand-in for fork. Its standard output comes back through output.
struct Child
{
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;

    bool Start(const char* variable, const std::string& value)
    {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::wstring filter =
            PathFromUtf8(std::string(test->test_suite_name()) + "." + test->name()).wstring();
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + filter;
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&output, &write, &inherited, 0)) {
            return false;
        }
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        SetVariable(variable, value);
        const bool started = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &process);
        UnsetVariable(variable);
        CloseHandle(write);
        return started;
    }
    // Reads the child's output until it holds marker.
    bool WaitFor(const std::string& marker)
    {
        std::string said;
        char buffer[512];
        DWORD got = 0;
        while (said.find(marker) == std::string::npos &&
               ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            said.append(buffer, got);
        }
        return said.find(marker) != std::string::npos;
    }
    DWORD Wait()
    {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }
    ~Child()
    {
        if (process.hProcess) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        if (output) {
            CloseHandle(output);
        }
    }
};
#endif

// The names of the files in folder.
std::set<std::string> FilesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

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

    const std::string host = HostName();
    ASSERT_NE(host, "");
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
    EXPECT_EQ(HistorySpoolOf((folder.path() / "." / "shared.sqlite3").string()), spool);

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
    EXPECT_EQ(spool.parent_path().filename(), "spool");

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
    std::filesystem::remove_all(spool);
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
#ifdef _WIN32
            // The read-only attribute, which Windows holds to for every user.
            std::filesystem::permissions(m_location, broken ? std::filesystem::perms::owner_read
                                                            : std::filesystem::perms::owner_all);
            if (broken) {
                const HANDLE written =
                    CreateFileW(std::filesystem::path(m_location).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
                if (written != INVALID_HANDLE_VALUE) {
                    CloseHandle(written);
                    GTEST_SKIP() << "this system writes through the read-only attribute (Wine "
                                    "run as root leaves the check to Unix, where root passes)";
                }
            }
#else
            if (::geteuid() == 0) {
                ASSERT_TRUE(SetImmutable(broken))
                    << "root writes through permissions, and this file system cannot set or "
                       "clear the file's immutable flag";
            } else {
                ASSERT_EQ(::chmod(m_location.c_str(), broken ? 0444 : 0644), 0);
            }
#endif
            break;
        case Fault::Full:
            m_full = broken;
            break;
        case Fault::ServerStopped:
            ASSERT_EQ(broken ? SharedPostgresServer().Stop() : SharedPostgresServer().Start(), "");
            break;
        }
    }

#ifndef _WIN32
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
#endif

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
            {
                std::lock_guard guard(m_told.lock);
                EXPECT_EQ(m_told.count, 0);
            }
            SetBroken(true);
            if (IsSkipped()) {
                return;
            }
        }
        kept.push_back(SampleEvent(KindOf(n), kMeter, 4711, n));
        recorder->Keep(kept.back());
    }
    recorder->Flush();
    const HistorySpool spool(m_folder.path() / "spool");
    EXPECT_FALSE(spool.Empty());
    {
        // Each reason told, each with the store's name, none twice in a row.
        std::lock_guard guard(m_told.lock);
        EXPECT_GE(m_told.count, 1);
        for (std::size_t i = 0; i < m_told.reasons.size(); ++i) {
            EXPECT_EQ(m_told.reasons[i].rfind(
                          row.fault == Fault::ServerStopped ? "PostgreSQL " : "SQLite ", 0),
                      0u)
                << m_told.reasons[i];
            if (i > 0) {
                EXPECT_NE(m_told.reasons[i], m_told.reasons[i - 1]);
            }
        }
    }

    SetBroken(false);
    // The recorder tries again every 100 ms: the spool empties with no new event.
    EXPECT_TRUE(WaitUntil([&] { return spool.Empty(); }));
    const int toldWhileBroken = [&] {
        std::lock_guard guard(m_told.lock);
        return m_told.count;
    }();
    recorder.reset();
    ExpectEachOnce(m_location, kept);
    std::lock_guard guard(m_told.lock);
    EXPECT_EQ(m_told.count, toldWhileBroken); // nothing more once it is back
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HistoryRecorderFailureTest,
    testing::Values(FailureCase{"SQLiteReadOnly", FailureCase::Fault::ReadOnly, 0},
                    FailureCase{"SQLiteDiskFull", FailureCase::Fault::Full, 0},
                    FailureCase{"PostgreSQLServerStopped", FailureCase::Fault::ServerStopped, 5}),
    RowName());

// A store that failed is waited out for the retry period (30 s by default): meanwhile every
// event goes to the spool at once, with no second wait for the store, and after the period the
// spool reaches the store with no new event. A file that could not be made (a file stood where
// its folder goes), and then can.
TEST(HistoryRecorderTest, AFailedStoreCostsOneWaitPerPeriod)
{
    EXPECT_EQ(HistoryRecorderOptions{}.retry, 30s);
    const TemporaryFolder folder;
    const std::filesystem::path blocked = folder.path() / "share";
    std::ofstream(blocked) << "not a folder";
    const std::string location = (blocked / "history.sqlite3").string();
    Told told;
    std::atomic<int> opened{0};
    const HistorySpool spool(folder.path() / "spool");
    std::vector<HistoryEvent> kept;
    for (int n = 0; n < 10; ++n) {
        kept.push_back(SampleEvent(KindOf(n), kMeter, 1, n));
    }
    {
        HistoryRecorder recorder({.location = location,
                                  .spool = spool.folder(),
                                  .retry = 2s,
                                  .onUnavailable = told.handler(),
                                  .openStore = [&] {
                                      ++opened;
                                      return OpenHistoryStore(location);
                                  }});
        recorder.Keep(kept[0]);
        recorder.Flush();
        EXPECT_FALSE(spool.Empty());
        const int triedBefore = opened;
        std::filesystem::remove(blocked);
        for (std::size_t n = 1; n < kept.size(); ++n) {
            recorder.Keep(kept[n]);
            recorder.Flush(); // at once: the store is waited out
        }
        EXPECT_EQ(opened, triedBefore); // not tried again before the period
        EXPECT_EQ(FilesIn(spool.folder()).size(), kept.size() + 1); // and the target
        EXPECT_TRUE(WaitUntil([&] { return spool.Empty(); }));
    }
    EXPECT_EQ(told.count, 1);
    EXPECT_EQ(told.reason.rfind("SQLite " + location + ": cannot ", 0), 0u) << told.reason;
    ExpectEachOnce(location, kept);
}

// Keep returns once the event is on the disk: a program killed right after it (while the
// store is still busy with another program's write) loses nothing, and the next recorder
// delivers it once.
TEST(HistoryRecorderTest, AKeptEventOutlivesAKilledProgram)
{
#ifdef _WIN32
    if (const char* location = std::getenv("MMP_TEST_KILLED_HISTORY")) {
        // The program that is killed: it keeps the event and says what a program says then.
        const std::filesystem::path file = PathFromUtf8(location);
        HistoryRecorder recorder({.location = location, .spool = file.parent_path() / "spool"});
        recorder.Keep(SampleEvent(HistoryKind::Write, kMeter, 4711, 1));
        std::fputs("acknowledged\n", stdout);
        std::fflush(stdout);
        Sleep(INFINITE);
    }
#endif
    const TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "history.sqlite3";
    const std::string location = file.string();
    OpenHistoryStore(location);
    // Another program holds the file: the store waits for it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(PathText(file).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const HistoryEvent event = SampleEvent(HistoryKind::Write, kMeter, 4711, 1);
#ifdef _WIN32
    // Killed as Task Manager's End task and TerminateProcess kill: at once, with nothing run.
    Child dlmx;
    ASSERT_TRUE(dlmx.Start("MMP_TEST_KILLED_HISTORY", location));
    ASSERT_TRUE(dlmx.WaitFor("acknowledged"));
    TerminateProcess(dlmx.process.hProcess, 9);
    EXPECT_EQ(dlmx.Wait(), 9u);
#else
    int kept[2];
    ASSERT_EQ(::pipe(kept), 0);
    const pid_t dlmx = ::fork();
    ASSERT_GE(dlmx, 0);
    if (dlmx == 0) {
        HistoryRecorder recorder({.location = location, .spool = folder.path() / "spool"});
        recorder.Keep(event);
        // "acknowledged": what the program says once Keep has returned.
        if (::write(kept[1], "k", 1) != 1) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    char said = 0;
    ASSERT_EQ(::read(kept[0], &said, 1), 1);
    ::kill(dlmx, SIGKILL);
    int status = 0;
    ::waitpid(dlmx, &status, 0);
    ::close(kept[0]);
    ::close(kept[1]);
#endif
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(OpenHistoryStore(location)->Events({}).empty());

    {
        HistoryRecorder next({.location = location, .spool = folder.path() / "spool"});
        next.Flush();
    }
    ExpectEachOnce(location, {event});
    EXPECT_TRUE(HistorySpool(folder.path() / "spool").Empty());
}

// What was left in the spool by a crash, by a full disk or by an earlier release is delivered
// once or kept aside, never dropped: event files claimed by a program that died before it
// removed them (the store had taken some), files being written when it died, and the earlier
// release's one file of lines with every way a line goes wrong.
TEST(HistoryRecorderTest, NothingLeftInTheSpoolIsLost)
{
    const TemporaryFolder folder;
    const std::string location = (folder.path() / "history.sqlite3").string();
    const std::filesystem::path spoolFolder = folder.path() / "spool";
    std::filesystem::create_directories(spoolFolder);
    std::vector<HistoryEvent> kept;
    for (int n = 0; n < 8; ++n) {
        kept.push_back(SampleEvent(KindOf(n), kMeter, 4711, n));
        kept.back().key = "event-" + std::to_string(n); // as keys name their files
    }
    {
        const std::unique_ptr<HistoryStore> store = OpenHistoryStore(location);
        store->Append(kept[0]);
    }
    // The token of a program that has ended: its mark is there, as a system that went down
    // leaves it, and held by no one.
    const std::string dead = "5ca1ab1e0ddba11a";
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(spoolFolder / name, std::ios::binary) << text;
    };
    write("." + dead + ".running", "");
    write(".0ff1ce.running", "");   // of a program that ended, and left no file
    write(".ca5e.running.tmp", ""); // not a mark: a file of another program
    write("." + kept[0].key + "." + dead + ".claimed", SpoolLine(kept[0]) + "\n");
    write("." + kept[1].key + "." + dead + ".claimed", SpoolLine(kept[1]) + "\n");
    write(kept[2].key + ".event", SpoolLine(kept[2]) + "\n");
    const std::string cut = SpoolLine(kept[3]);
    write("." + kept[3].key + "." + dead + ".tmp", cut.substr(0, cut.size() / 2));
    write("0123abcd.event", "not an event\n");

    // The earlier release's spool: good lines among bad ones.
    const std::string serialLine = SpoolLine(kept[6]);
    std::string lines = SpoolLine(kept[4]) + "\n";
    lines += cut.substr(0, 4096 > cut.size() ? cut.size() / 2 : 4096); // a line a full disk cut
    lines += SpoolLine(kept[5]) + "\n";                                // glued onto it
    lines += "garbage\n";
    std::string shortRecord = SpoolLine(kept[6]);
    shortRecord.replace(shortRecord.find("\"record\":\"") + 10, 2, ""); // 256 bytes
    lines += shortRecord + "\n";
    std::string unknown = serialLine;
    unknown.replace(unknown.find("\"kind\":\""), 8, "\"kind\":\"x");
    lines += unknown + "\n";
    std::string serial = serialLine;
    serial.replace(serial.find("\"serial\":4711"), 13, "\"serial\":70000");
    lines += serial + "\n";
    lines += std::string(20 << 20, 'x') + "\n"; // a 20 MB line
    lines += SpoolLine(kept[6]) + "\n";
    const std::filesystem::path legacy = folder.path() / "history-spool";
    std::ofstream(legacy, std::ios::binary) << lines;

    Told told;
    std::vector<std::pair<std::size_t, std::filesystem::path>> setAside;
    std::mutex setAsideLock;
    {
        HistoryRecorder recorder(
            {.location = location,
             .spool = spoolFolder,
             .onUnavailable = told.handler(),
             .onSetAside = [&](std::size_t count, const std::filesystem::path& where) {
                 std::lock_guard guard(setAsideLock);
                 setAside.emplace_back(count, where);
             }});
        SpoolDrain counts;
        // The recorder of a custom spool imports no earlier file: the test does it here.
        ASSERT_EQ(HistorySpool(spoolFolder).Import(legacy, counts), "");
        EXPECT_EQ(counts.setAside, 6u); // cut+glued, garbage, short record, kind, serial, 20 MB
        recorder.Keep(kept[7]);
        recorder.Flush();
    }
    EXPECT_EQ(told.count, 0) << told.reason;
    EXPECT_FALSE(std::filesystem::exists(legacy));
    // Delivered once each: 0 (in the store already), 1, 2 (files), 4, 5? no: 5 was glued onto a
    // cut line and is kept aside with it; 6 and 7.
    std::vector<HistoryEvent> delivered{kept[0], kept[1], kept[2], kept[4], kept[6], kept[7]};
    ExpectEachOnce(location, delivered);
    // Kept aside: the file that was no event, the half-written one, the earlier release's lines.
    const std::set<std::string> aside = FilesIn(spoolFolder / "unreadable");
    EXPECT_EQ(aside.count("0123abcd.event"), 1u);
    EXPECT_EQ(aside.count("." + kept[3].key + "." + dead + ".tmp"), 1u);
    EXPECT_EQ(aside.size(), 3u);
    std::size_t lineCount = 0;
    for (const std::string& name : aside) {
        if (name.rfind("history-spool.", 0) == 0) {
            std::ifstream in(spoolFolder / "unreadable" / name, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            lineCount = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            EXPECT_NE(text.find(SpoolLine(kept[5])), std::string::npos);
        }
    }
    EXPECT_EQ(lineCount, 6u);
    std::size_t toldAside = 0;
    for (const auto& [count, where] : setAside) {
        toldAside += count;
        EXPECT_EQ(where, spoolFolder / "unreadable");
    }
    EXPECT_EQ(toldAside, 2u); // the recorder's own drain: the two files
    EXPECT_TRUE(HistorySpool(spoolFolder).Empty());
    // The marks are gone; what is no file of the spool's stays.
    EXPECT_EQ(FilesIn(spoolFolder),
              (std::set<std::string>{".ca5e.running.tmp", "target", "unreadable"}));
}

// A file that a running program delivers or writes is its own: a drain leaves it to it, and
// the program is told apart by the mark it holds, never by its process id (Windows gives an
// ended process's id to the next soon, Wine at once). Once the program is killed, the next
// drain delivers the event it had claimed and sets aside what it was writing.
TEST(HistoryRecorderTest, AFileIsItsProgramsUntilTheProgramEnds)
{
    HistoryEvent event = SampleEvent(HistoryKind::Write, kMeter, 4711, 1);
    event.key = "acknowledged-write"; // as keys name their files
    auto deliverForever = [&](const std::filesystem::path& spool,
                              const std::function<void()>& said) {
        ASSERT_EQ(HistorySpool(spool).Add(event), "");
        SpoolDrain counts;
        HistorySpool(spool).Drain(
            [&](const std::vector<HistoryEvent>&) {
                said();
                for (;;) {
                    std::this_thread::sleep_for(1h); // a store that never answers
                }
            },
            counts);
    };
#ifdef _WIN32
    if (const char* spool = std::getenv("MMP_TEST_DELIVERING")) {
        deliverForever(PathFromUtf8(spool), [] {
            std::fputs("delivering\n", stdout);
            std::fflush(stdout);
        });
        std::exit(1);
    }
#endif
    const TemporaryFolder folder;
    const std::filesystem::path spool = folder.path() / "spool";
#ifdef _WIN32
    Child program;
    ASSERT_TRUE(program.Start("MMP_TEST_DELIVERING", PathText(spool)));
    ASSERT_TRUE(program.WaitFor("delivering"));
#else
    int delivering[2];
    ASSERT_EQ(::pipe(delivering), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        deliverForever(spool, [&] {
            if (::write(delivering[1], "d", 1) != 1) {
                ::_exit(1);
            }
        });
        ::_exit(1);
    }
    char said = 0;
    ASSERT_EQ(::read(delivering[0], &said, 1), 1);
    ::close(delivering[0]);
    ::close(delivering[1]);
#endif
    // The program's mark and the file it claimed; a file it writes, as far as anyone can tell.
    std::string claimed;
    std::string mark;
    for (const std::string& name : FilesIn(spool)) {
        if (name.ends_with(".claimed")) {
            claimed = name;
        } else if (name.ends_with(".running")) {
            mark = name;
        }
    }
    ASSERT_NE(claimed, "");
    ASSERT_NE(mark, "");
    const std::string token = mark.substr(1, mark.size() - std::string(".running").size() - 1);
    EXPECT_EQ(claimed, "." + event.key + "." + token + ".claimed");
    const std::string writing = ".being-written." + token + ".tmp";
    std::ofstream(spool / writing, std::ios::binary) << "{\"key\":\"being-wri";

    std::vector<HistoryEvent> taken;
    auto take = [&](const std::vector<HistoryEvent>& events) {
        taken.insert(taken.end(), events.begin(), events.end());
    };
    SpoolDrain counts;
    HistorySpool(spool).Drain(take, counts);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(counts.setAside, 0u);
    EXPECT_EQ(FilesIn(spool), (std::set<std::string>{claimed, mark, writing}));

#ifdef _WIN32
    // As Task Manager's End task kills: at once, with nothing run.
    TerminateProcess(program.process.hProcess, 9);
    EXPECT_EQ(program.Wait(), 9u);
#else
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
#endif
    HistorySpool(spool).Drain(take, counts);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], event);
    EXPECT_EQ(counts.delivered, 1u);
    EXPECT_EQ(counts.setAside, 1u);
    EXPECT_EQ(FilesIn(spool / "unreadable"), (std::set<std::string>{writing}));
    EXPECT_EQ(FilesIn(spool), (std::set<std::string>{"unreadable"}));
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
