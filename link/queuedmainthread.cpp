#include "queuedmainthread.h"

namespace mmp {
namespace {

// How often a server that has nothing to run looks at its condition again, for conditions
// that change without a call.
constexpr std::chrono::milliseconds kRecheck{5};

} // namespace

QueuedMainThread::QueuedMainThread() : m_mainThread(std::this_thread::get_id())
{
}

void QueuedMainThread::Invoke(const std::function<void()>& call)
{
    if (onMainThread()) {
        call();
        return;
    }
    Pending pending;
    pending.call = &call;
    std::unique_lock lock(m_mutex);
    (m_tail != nullptr ? m_tail->next : m_head) = &pending;
    m_tail = &pending;
    m_queued.notify_one();
    m_done.wait(lock, [&] { return pending.done; });
}

bool QueuedMainThread::ServeQueued(const std::function<bool()>& finished)
{
    bool served = false;
    std::unique_lock lock(m_mutex);
    while (m_head != nullptr) {
        Pending* pending = m_head;
        m_head = pending->next;
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
        lock.unlock();
        struct MarkDone // also when the call throws: its caller must not wait forever
        {
            QueuedMainThread& self;
            Pending& pending;
            ~MarkDone()
            {
                std::lock_guard doneLock(self.m_mutex);
                pending.done = true;
                self.m_done.notify_all();
            }
        };
        {
            MarkDone mark{*this, *pending};
            (*pending->call)();
        }
        served = true;
        if (finished()) {
            return true;
        }
        lock.lock();
    }
    return served;
}

bool QueuedMainThread::ServeUntil(const std::function<bool()>& finished,
                                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished()) {
        if (ServeQueued(finished)) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::unique_lock lock(m_mutex);
        m_queued.wait_until(lock, std::min(deadline, now + kRecheck),
                            [this] { return m_head != nullptr; });
    }
    return true;
}

void QueuedMainThread::ServeUntil(const std::function<bool()>& finished)
{
    while (!ServeUntil(finished, std::chrono::hours(1))) {
    }
}

void QueuedMainThread::ServeFor(std::chrono::milliseconds duration)
{
    ServeUntil([] { return false; }, duration);
}

} // namespace mmp
