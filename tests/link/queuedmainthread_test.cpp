#include "link/queuedmainthread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace mmp {
namespace {

using namespace std::chrono_literals;

TEST(QueuedMainThreadTest, InvokeRunsOnTheServingThreadAndReturnsAfterTheCall)
{
    QueuedMainThread mainThread;
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    int calls = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            mainThread.Invoke([&] {
                EXPECT_FALSE(returned);
                ranOn = std::this_thread::get_id();
                ++calls;
            });
        }
        returned = true;
    });
    EXPECT_TRUE(mainThread.ServeUntil([&] { return calls == 3; }, 30s));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(returned);
}

TEST(QueuedMainThreadTest, InvokeOnTheMainThreadRunsAtOnce)
{
    QueuedMainThread mainThread;
    bool ran = false;
    mainThread.Invoke([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(QueuedMainThreadTest, ServeUntilGivesUpAfterItsTimeOut)
{
    QueuedMainThread mainThread;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mainThread.ServeUntil([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

} // namespace
} // namespace mmp
