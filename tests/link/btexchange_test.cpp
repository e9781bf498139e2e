// The framed exchange under the meter's time-outs, and the keep-alive ping.

#include "tests/support/btfixture.h"
#include "tests/support/testnames.h"

#include <mutex>
#include <vector>

namespace mmp::test {
namespace {

// As measured, never rounded: a wait of 5000.7 ms cut to whole milliseconds fell short of a
// bound of 5000.5 ms.
Clock::duration ReadTook(const RecordingNotifications& notes)
{
    // The read is the only exchange of the connection that moves the lamp to busy.
    return notes.timeOf("LampIdle", 1) - notes.timeOf("LampBusy");
}

Names OpenedThenLost()
{
    return Join({{kSearchAndConnect.begin(), kSearchAndConnect.end() - 1}, kLinkLost});
}

// The one test with the real time-outs: a meter that never answers fails the exchange after
// 5 s, not sooner, and not only after the 15 s allowed for later parts.
TEST_F(BTTest, SilentMeterFailsTheExchangeAfterTheDefaultFirstReplyTimeOut)
{
    m_meter.Script(CmdReadParameters, MeterFault::Silent());
    BTTimings defaults;
    defaults.keepAlive = 1h;
    Start(defaults);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost", 1, 60s));
    EXPECT_EQ(m_notes.names(), OpenedThenLost());
    EXPECT_GE(ReadTook(m_notes), std::chrono::microseconds(5'000'500));
    EXPECT_LT(ReadTook(m_notes), 12s);
}

// The periods at their full length, measured once where it is cheap: the pause between two
// searches, the pauses after opening the link and after the disconnect command, and the wait
// before a keep-alive ping. Lower bounds are exact; the upper ones are generous, to catch a
// period several times what it should be, not to time the machine.
TEST_F(BTTest, DefaultPeriodsAtFullLength)
{
    // Times each search as it begins.
    class TimedStack : public VirtualStack
    {
    public:
        using VirtualStack::VirtualStack;
        DeviceSearch FindDevice(std::string_view deviceName) override
        {
            {
                std::lock_guard lock(m_timesLock);
                m_times.push_back(Clock::now());
            }
            return VirtualStack::FindDevice(deviceName);
        }
        std::vector<Clock::time_point> times() const
        {
            std::lock_guard lock(m_timesLock);
            return m_times;
        }

    private:
        mutable std::mutex m_timesLock;
        std::vector<Clock::time_point> m_times;
    };

    std::mutex framesLock;
    std::vector<Clock::time_point> frameTimes;
    m_meter.setFrameObserver([&](const MeterFrame&) {
        std::lock_guard lock(framesLock);
        frameTimes.push_back(Clock::now());
    });
    TimedStack stack(m_meter);
    stack.MissSearches(2);
    m_bt = std::make_unique<BT>(m_notes, m_main, stack, BTTimings{});
    m_bt->Resume();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    ASSERT_TRUE(ServeUntil([&] { return m_meter.frameCount() >= 2; }, 10s)); // read, then a ping
    const auto disconnectAt = Clock::now();
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    m_bt.reset(); // before the stack it uses
    m_meter.setFrameObserver(nullptr);

    EXPECT_EQ(m_notes.names(), Join({kSearchAndConnect, {"LampOff", "EnterDisconnectedView"}}));
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x13, 0x14, 0x19}));
    const std::vector<Clock::time_point> searches = stack.times();
    ASSERT_EQ(searches.size(), 3u);
    struct Period
    {
        const char* name;
        Clock::duration measured;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    const Period periods[] = {
        {"search pause", searches[1] - searches[0], 100ms, 900ms},
        {"search pause", searches[2] - searches[1], 100ms, 900ms},
        {"pause after opening", m_notes.timeOf("EnterConnectedView") - m_notes.timeOf("LampIdle"),
         500ms, 2500ms},
        {"keep-alive", frameTimes.at(1) - m_notes.timeOf("ShowParameters"), 2000ms, 5000ms},
        {"pause after disconnect", m_notes.timeOf("LampOff") - disconnectAt, 500ms, 2500ms},
    };
    for (const Period& period : periods) {
        EXPECT_GE(period.measured, period.atLeast) << period.name;
        EXPECT_LT(period.measured, period.below) << period.name;
    }
}

struct StallCase
{
    const char* name;
    MeterFault fault;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;

    friend void PrintTo(const StallCase& row, std::ostream* out) { *out << row.name; }
};

class StalledReplyTest : public BTTest, public testing::WithParamInterface<StallCase>
{
};

// firstReply 2 s, nextPart 4 s: which of the two ran out tells the rows apart.
TEST_P(StalledReplyTest, EndsTheExchangeWithFalseAfterItsTimeOut)
{
    BTTimings timings = Fast();
    timings.firstReply = 2s;
    timings.nextPart = 4s;
    m_meter.Script(CmdReadParameters, GetParam().fault);
    Start(timings);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    EXPECT_EQ(m_notes.names(), OpenedThenLost());
    EXPECT_GE(ReadTook(m_notes), GetParam().atLeast);
    EXPECT_LT(ReadTook(m_notes), GetParam().below);
    EXPECT_EQ(m_bt->firstReadStore().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledReplyTest,
    testing::Values(StallCase{"NoReplyAtAll", MeterFault::Silent(), 2s, 3900ms},
                    StallCase{"PartOfTheReplyThenNothing", MeterFault::Partial(200), 4s, 12s},
                    // Closed: ends at once instead of waiting for data that cannot come.
                    StallCase{"MeterClosesTheLink", MeterFault::Close(), 0ms, 1s}),
    RowName());

// Each part may take up to nextPart after the one before; the whole reply has no bound of its
// own, so a reply slower in total than nextPart still arrives, in order.
TEST_F(BTTest, ReplyInSeveralPartsIsAssembledInOrder)
{
    BTTimings timings = Fast();
    timings.firstReply = 1500ms;
    timings.nextPart = 1500ms;
    ParamBlock varied = VirtualMeter::DefaultRecord();
    for (std::size_t i = 0; i < varied.InfoText.size(); ++i) {
        varied.InfoText[i] = static_cast<std::uint8_t>('A' + i % 26);
    }
    char text[kParamTextLength];
    EncodeParamBlock(varied, text);
    m_meter.setRecord(varied);
    m_meter.Script(CmdReadParameters, MeterFault::Split(7, 400ms)); // 2.4 s in all
    Start(timings);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(varied));
    EXPECT_GE(ReadTook(m_notes), 2400ms);
}

// Bytes beyond the reply are not read: the next exchange finds them first. Here they answer
// the first keep-alive ping, which the meter itself leaves unanswered.
TEST_F(BTTest, SurplusBytesAreLeftForTheNextExchange)
{
    BTTimings timings = QuickTimeOuts();
    timings.keepAlive = 50ms;
    m_meter.Script(CmdReadParameters, MeterFault::Surplus(CmdPing, 1));
    m_meter.Script(CmdPing, MeterFault::Silent());
    Start(timings);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntil([&] { return m_meter.frameCount() >= 4; })); // read and three pings
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    EXPECT_EQ(m_bt->linkState(), LinkState::Connected);
}

TEST_F(BTTest, KeepAlivePingsEveryPeriodWhileConnectedWithoutMovingTheLamp)
{
    BTTimings timings = Fast();
    timings.keepAlive = 100ms;
    Start(timings);
    Settle(500ms);
    EXPECT_EQ(m_stack.openAttempts(), 0u); // Idle: no ping, not even an open
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    m_notes.clear();
    m_meter.ClearLog();
    const auto start = Clock::now();
    ASSERT_TRUE(ServeUntil([&] { return m_meter.frameCount() >= 4; }));
    // At least three whole waits of 100 ms passed before the fourth ping.
    EXPECT_GE(Clock::now() - start, 300ms);
    for (const std::uint8_t command : Commands()) {
        EXPECT_EQ(command, CmdPing);
    }
    EXPECT_EQ(m_notes.names(), Names{});

    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    const std::size_t frames = m_meter.frameCount();
    Settle(500ms);
    EXPECT_EQ(m_meter.frameCount(), frames); // Idle again: no more pings
    EXPECT_EQ(Commands().back(), CmdDisconnect);
}

class KeepAliveFailureTest : public BTTest,
                             public testing::WithParamInterface<std::pair<const char*, MeterFault>>
{
};

TEST_P(KeepAliveFailureTest, FailedPingLosesTheLink)
{
    BTTimings timings = QuickTimeOuts();
    timings.keepAlive = 50ms;
    Connect(timings);
    m_meter.Script(CmdPing, MeterFault::Proper());
    m_meter.Script(CmdPing, GetParam().second);
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    Settle();
    EXPECT_EQ(m_notes.names(), kLinkLost);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{CmdPing, CmdPing}));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Replies, KeepAliveFailureTest,
                         testing::Values(std::pair{"WrongEcho", MeterFault::WrongEcho(ACK)},
                                         std::pair{"Silent", MeterFault::Silent()},
                                         std::pair{"Closed", MeterFault::Close()}),
                         RowName());

} // namespace
} // namespace mmp::test
