#include "eventpair.h"

namespace mmp {

void EventPair::Signal(Event event)
{
    {
        std::lock_guard lock(m_mutex);
        m_set[event] = true;
    }
    m_signalled.notify_one();
}

EventPair::Wake EventPair::WaitAny(std::chrono::microseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_signalled.wait_for(lock, timeout,
                              [this] { return m_set[Request] || m_set[Terminate]; })) {
        return Wake::TimedOut;
    }
    if (m_set[Request]) {
        m_set[Request] = false;
        return Wake::Request;
    }
    m_set[Terminate] = false;
    return Wake::Terminate;
}

} // namespace mmp
