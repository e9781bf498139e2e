#include "link/eventpair.h"

#include <gtest/gtest.h>
#include <thread>

namespace mmp {
namespace {

using namespace std::chrono_literals;
using Wake = EventPair::Wake;

TEST(EventPairTest, BothSetReportsTheFirstThenTheSecondThenTimesOut)
{
    EventPair events;
    events.Signal(EventPair::Terminate);
    events.Signal(EventPair::Request);
    EXPECT_EQ(events.WaitAny(0us), Wake::Request);
    EXPECT_EQ(events.WaitAny(0us), Wake::Terminate);
    EXPECT_EQ(events.WaitAny(1ms), Wake::TimedOut);
}

TEST(EventPairTest, RepeatedSignalsBeforeAWaitWakeItOnce)
{
    EventPair events;
    events.Signal(EventPair::Request);
    events.Signal(EventPair::Request);
    EXPECT_EQ(events.WaitAny(0us), Wake::Request);
    EXPECT_EQ(events.WaitAny(1ms), Wake::TimedOut);
}

TEST(EventPairTest, SignalFromAnotherThreadEndsTheWaitEarly)
{
    EventPair events;
    const auto start = std::chrono::steady_clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(50ms);
        events.Signal(EventPair::Terminate);
    });
    EXPECT_EQ(events.WaitAny(60s), Wake::Terminate);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    signaller.join();
}

TEST(EventPairTest, TimeOutWaitsItsFullLength)
{
    EventPair events;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(events.WaitAny(100ms), Wake::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

} // namespace
} // namespace mmp
