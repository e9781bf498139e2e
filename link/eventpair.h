#pragma once
// The worker's two wake-up events, auto-reset and unnamed, and a wait for either of them. One
// mutex and one condition variable serve both, so that a wait sees the two together: when
// both are set it reports the request and resets only that one, and the terminate event then
// ends the next wait at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mmp {

class EventPair
{
public:
    enum Event
    {
        Request = 0,   // the window asked for something
        Terminate = 1, // the worker is to end
    };
    enum class Wake
    {
        Request,
        Terminate,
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
