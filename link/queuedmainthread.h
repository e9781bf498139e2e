#pragma once
// The hand-off to the main thread for a program without a window toolkit (tests, benchmarks,
// a command line): calls from other threads wait in a queue until the main thread serves it,
// and each caller waits until its call has run.

#include "mainthread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mmp {

class QueuedMainThread : public MainThread
{
public:
    // The constructing thread is the main thread.
    QueuedMainThread();

    // On the main thread itself the call runs at once.
    void Invoke(const std::function<void()>& call) override;
    void ServeUntil(const std::function<bool()>& finished) override;
    // Serves until finished() holds or the time has passed; true when finished() held.
    // finished() is looked at after every call served and at least every few milliseconds.
    bool ServeUntil(const std::function<bool()>& finished, std::chrono::milliseconds timeout);
    void ServeFor(std::chrono::milliseconds duration);

    bool onMainThread() const { return std::this_thread::get_id() == m_mainThread; }

private:
    // Lives on the waiting caller's stack: the queue allocates nothing.
    struct Pending
    {
        const std::function<void()>* call = nullptr;
        bool done = false;
        Pending* next = nullptr;
    };

    // Runs the calls queued now; false when none was.
    bool ServeQueued(const std::function<bool()>& finished);

    const std::thread::id m_mainThread;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_done;
    Pending* m_head = nullptr;
    Pending* m_tail = nullptr;
};

} // namespace mmp
