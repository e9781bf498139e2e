// The link's diagnostics: what a search and connect writes to an installed sink, and that a
// sink switched off gets nothing.

#include "stream/linklog.h"
#include "tests/support/btfixture.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace mmp::test {
namespace {

// The sink is a pair of plain functions: its state lives here.
std::atomic<bool> g_on{false};
// Guards g_lines, which the worker thread can append to through the sink while the test's thread
// reads it.
std::mutex g_mutex;
std::vector<std::string> g_lines;

struct LogCase
{
    std::string name;
    bool on;
    std::vector<std::string> lines; // in this order, among others

    friend void PrintTo(const LogCase& row, std::ostream* out) { *out << row.name; }
};

class LinkLogTest : public BTTest, public testing::WithParamInterface<LogCase>
{
protected:
    // The sink goes in before Connect() starts the worker, so that the first change of state is
    // caught. g_lines outlives a case and is emptied here.
    void SetUp() override
    {
        g_on = GetParam().on;
        g_lines.clear();
        SetLinkLogSink({[] { return g_on.load(); },
                        [](std::string_view line) {
                            const std::lock_guard lock(g_mutex);
                            g_lines.emplace_back(line);
                        }});
    }
    void TearDown() override
    {
        // The worker ends first, so its last lines still find a sink and none is being written
        // when the sink is taken away.
        BTTest::TearDown();
        SetLinkLogSink({});
    }
};

TEST_P(LinkLogTest, SearchAndConnectWritesStatesAndFramesOnlyWhenSwitchedOn)
{
    Connect();
    // Ending the worker closes the link, which gives the last wanted line.
    m_bt.reset();
    const std::lock_guard lock(g_mutex);
    auto next = g_lines.begin();
    for (const std::string& wanted : GetParam().lines) {
        // Each search starts at the line last found, so order counts: A then C is found in A, B, C
        // but not in C, A.
        next = std::find(next, g_lines.end(), wanted);
        ASSERT_NE(next, g_lines.end()) << "no \"" << wanted << "\" in its place";
    }
    // Off wants no lines, so the loop has checked nothing for it.
    if (!GetParam().on) {
        EXPECT_TRUE(g_lines.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Log, LinkLogTest,
    testing::Values(LogCase{"On",
                            true,
                            {"state Idle -> Searching", "search: meter found, radio found",
                             "state Searching -> Connecting", "link to 00:1A:7D:DA:71:13 open",
                             "state Connecting -> ReadingParameters", "frame 13, 1 bytes: sent",
                             "reply 13, 517 bytes", "state ReadingParameters -> Connected",
                             "frame 19, 1 bytes: sent", "link closed"}},
                    LogCase{"Off", false, {}}),
    RowName());

} // namespace
} // namespace mmp::test
