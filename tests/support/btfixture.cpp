#include "tests/support/btfixture.h"

#include <algorithm>

namespace mmp::test {

const Names kSearchAndConnect = {"ShowSearching", "HideSearching",      "ShowConnecting",
                                 "LampIdle",      "EnterConnectedView", "HideConnecting",
                                 "LampBusy",      "LampIdle",           "ShowParameters"};
const Names kLinkLost = {"LampOff", "EnterDisconnectedView", "ReportLinkLost"};

std::string RecordHex(const ParamBlock& record)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    std::string text;
    for (std::size_t i = 0; i < kParamBlockSize; ++i) {
        text += HexDigit(static_cast<std::uint8_t>(bytes[i] >> 4));
        text += HexDigit(static_cast<std::uint8_t>(bytes[i] & 0x0F));
    }
    return text;
}

Names Join(std::initializer_list<Names> parts)
{
    Names joined;
    for (const Names& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

Names Exchanges(std::size_t count)
{
    Names names;
    for (std::size_t i = 0; i < count; ++i) {
        names.insert(names.end(), {"LampBusy", "LampIdle"});
    }
    return names;
}

Names RecordingNotifications::names() const
{
    Names result;
    for (const auto& note : m_notes) {
        result.push_back(note.name);
    }
    return result;
}

std::size_t RecordingNotifications::count(const std::string& name) const
{
    return static_cast<std::size_t>(std::count_if(
        m_notes.begin(), m_notes.end(), [&](const auto& note) { return note.name == name; }));
}

Clock::time_point RecordingNotifications::timeOf(const std::string& name, std::size_t n) const
{
    for (const auto& note : m_notes) {
        if (note.name == name && n-- == 0) {
            return note.at;
        }
    }
    ADD_FAILURE() << "no " << name;
    return {};
}

void RecordingNotifications::Record(const char* name)
{
    EXPECT_TRUE(m_mainThread.onMainThread()) << name << " ran off the main thread";
    m_notes.push_back({name, Clock::now()});
    if (onNote) {
        onNote(name);
    }
}

BTTimings WorkerTest::Fast()
{
    BTTimings timings;
    timings.keepAlive = 1h;
    timings.searchPause = 20ms;
    timings.pause = 20ms;
    timings.firstReply = 3s;
    timings.nextPart = 3s;
    return timings;
}

BTTimings WorkerTest::QuickTimeOuts()
{
    BTTimings timings = Fast();
    timings.firstReply = 300ms;
    timings.nextPart = 300ms;
    return timings;
}

void WorkerTest::TearDown()
{
    m_bt.reset(); // on the main thread, serving the worker's last notifications
}

void WorkerTest::Start(BTTimings timings)
{
    m_bt.reset();
    m_bt = std::make_unique<BT>(m_notes, m_main, m_workerStack, timings);
    m_bt->Resume();
}

void BTTest::Connect(BTTimings timings)
{
    Start(timings);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    ASSERT_EQ(m_notes.names(), kSearchAndConnect);
    m_notes.clear();
    m_meter.ClearLog();
}

bool WorkerTest::ServeUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout)
{
    return m_main.ServeUntil(condition, timeout);
}

bool WorkerTest::ServeUntilNote(const std::string& name, std::size_t count,
                                std::chrono::milliseconds timeout)
{
    return ServeUntil([&] { return m_notes.count(name) >= count; }, timeout);
}

bool WorkerTest::ServeUntilState(LinkState state, std::chrono::milliseconds timeout)
{
    return ServeUntil([&] { return m_bt->linkState() == state; }, timeout);
}

} // namespace mmp::test
