// The program's resources over many links: search, connect, read and disconnect again and
// again, and links lost, through the BlueZ stack against the fake BlueZ on a private bus and
// mmp-virtual-meter; then one link held open on the keep-alive alone, at its real period. The
// open descriptors and threads at the end must be those after the first cycles, and the
// resident memory within a small margin of it.
//
// MMP_SOAK_CYCLES, MMP_SOAK_LOSSES and MMP_SOAK_CONNECTED_SECONDS set the run's length; the
// defaults make the short run of every test pass, scripts/soak runs the long one.

#include "link/bt.h"
#include "platform/bluez/bluezstack.h"
#include "tests/support/btfixture.h"
#include "tests/support/fakebluez.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header for the allocator's interface.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// Freed memory that AddressSanitizer holds back, to catch a late use of it, would read as growth
// until its quarantine is full; late uses are the other tests' business.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#else
#include <malloc.h>
#endif

namespace mmp::test {
namespace {

// The allocator's pools fill in steps, and the pages they touch stay resident: growth below this
// is not a leak. The heap in use is the sharper figure: a leak of a few hundred bytes a cycle
// passes its margin within the long run.
constexpr long kRssMarginKiB = 4096;
constexpr long kHeapMarginKiB = 64;

long HeapInUseKiB()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return static_cast<long>(::mallinfo2().uordblks / 1024);
#endif
}

std::size_t Setting(const char* name, std::size_t fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

std::size_t CountEntries(const char* path)
{
    DIR* dir = ::opendir(path);
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return count;
}

struct Resources
{
    std::size_t descriptors = 0; // the one that reads /proc/self/fd included
    std::size_t threads = 0;
    long rssKiB = 0;
    long heapKiB = 0;

    static Resources Now()
    {
        Resources now;
        now.descriptors = CountEntries("/proc/self/fd");
        now.threads = CountEntries("/proc/self/task");
        long size = 0;
        long resident = 0;
        std::ifstream("/proc/self/statm") >> size >> resident;
        now.rssKiB = resident * (::sysconf(_SC_PAGESIZE) / 1024);
        now.heapKiB = HeapInUseKiB();
        return now;
    }

    void Print(const char* when) const
    {
        std::printf("soak %-14s descriptors %zu, threads %zu, RSS %ld KiB (heap in use %ld KiB)\n",
                    when, descriptors, threads, rssKiB, heapKiB);
        std::fflush(stdout);
    }
};

class SoakTest : public WorkerTest
{
protected:
    SoakTest() : WorkerTest(m_stack)
    {
        m_device = m_bluez.addMeter();
        m_bluez.setMeterCommand({QStringLiteral("--log"), m_dir.filePath(QStringLiteral("log"))});
    }
    ~SoakTest() override { m_bt.reset(); }

    void Connect()
    {
        m_notes.clear();
        SearchAndConnect();
    }

    void Cycle()
    {
        Connect();
        m_bt->RequestDisconnect();
        ASSERT_TRUE(ServeUntil([&] {
            return m_notes.count("EnterDisconnectedView") == 1 &&
                   m_bt->linkState() == LinkState::Idle;
        }));
        ASSERT_EQ(m_notes.names(), Join({kSearchAndConnect, {"LampOff", "EnterDisconnectedView"}}));
    }

    // The meter goes away; the keep-alive finds out, or a write the operator asks for meanwhile.
    void Loss(bool write)
    {
        Connect();
        m_bluez.closeMeter(m_device);
        if (write) {
            m_bt->RequestSendParameters();
        }
        ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
        const Names names = m_notes.names();
        ASSERT_EQ(Names(names.end() - 3, names.end()), kLinkLost);
        ASSERT_EQ(m_bt->linkState(), LinkState::Idle);
    }

    // Cycles and losses evenly mixed.
    void Run(std::size_t cycles, std::size_t losses)
    {
        const std::size_t total = cycles + losses;
        for (std::size_t i = 0, lost = 0; i < total; ++i) {
            if (lost * total < losses * (i + 1)) {
                ASSERT_NO_FATAL_FAILURE(Loss(lost % 2 == 0)) << "loss " << lost;
                ++lost;
            } else {
                ASSERT_NO_FATAL_FAILURE(Cycle()) << "cycle " << i - lost;
            }
        }
    }

    std::size_t Pings() const
    {
        QFile log(m_dir.filePath(QStringLiteral("log")));
        if (!log.open(QIODevice::ReadOnly)) {
            return 0;
        }
        return static_cast<std::size_t>(log.readAll().count("14 1\n"));
    }

    QTemporaryDir m_dir;
    FakeBluez m_bluez;
    QString m_device;
    BluezStack m_stack{BluezTimings{20ms, 30s}};
};

TEST_F(SoakTest, DescriptorsThreadsAndMemoryStayAsAfterTheFirstCycles)
{
    ASSERT_TRUE(m_bluez.running());
    const std::size_t cycles = Setting("MMP_SOAK_CYCLES", 30);
    const std::size_t losses = Setting("MMP_SOAK_LOSSES", 10);
    const auto connected = std::chrono::seconds(Setting("MMP_SOAK_CONNECTED_SECONDS", 5));
    constexpr std::size_t kFirstCycles = 5;
    constexpr std::size_t kFirstLosses = 2;
    ASSERT_GE(cycles, kFirstCycles);
    ASSERT_GE(losses, kFirstLosses);

    // Short periods, so that the cycles go fast; the keep-alive finds a lost link soon.
    BTTimings fast = Fast();
    fast.keepAlive = 100ms;
    Start(fast);
    ASSERT_NO_FATAL_FAILURE(Run(kFirstCycles, kFirstLosses));
    const Resources start = Resources::Now();
    start.Print("start:");

    ASSERT_NO_FATAL_FAILURE(Run(cycles - kFirstCycles, losses - kFirstLosses));
    Resources::Now().Print("after cycles:");

    // The real periods: one link, nothing asked of it, kept up by the keep-alive alone.
    Start(BTTimings{});
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::size_t pingsBefore = Pings();
    m_main.ServeFor(connected);
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    EXPECT_GE(Pings() - pingsBefore + 1,
              static_cast<std::size_t>(connected / BTTimings{}.keepAlive));
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntil([&] { return m_bt->linkState() == LinkState::Idle; }));

    const Resources end = Resources::Now();
    end.Print("end:");
    EXPECT_EQ(end.descriptors, start.descriptors);
    EXPECT_EQ(end.threads, start.threads);
    EXPECT_LE(end.rssKiB, start.rssKiB + kRssMarginKiB);
    EXPECT_LE(end.heapKiB, start.heapKiB + kHeapMarginKiB);
}

} // namespace
} // namespace mmp::test
