#pragma once
// The worker's two wake-up events, auto-reset and unnamed, and a wait for either of them. One
// mutex and one condition variable serve both, so that a wait sees the two together: when
// both are set it reports the first and resets only that one, and the second then ends the
// next wait at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mmp {

class EventPair
{
public:
    enum Event
    {
        First = 0,
        Second = 1,
    };
    enum class Wake
    {
        First,
        Second,
        TimedOut,
    };

    void Signal(Event event);
    Wake WaitAny(std::chrono::microseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_signalled;
    bool m_set[2] = {false, false};
};

} // namespace mmp
