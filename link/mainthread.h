#pragma once
// The hand-off from the worker to the main thread.

#include <functional>

namespace mmp {

class MainThread
{
public:
    virtual ~MainThread() = default;
    // From the worker: runs call on the main thread and returns only once it has returned.
    virtual void Invoke(const std::function<void()>& call) = 0;
    // On the main thread: keeps serving Invoke until finished() is true. Shutdown waits for the
    // worker's thread through this, so the worker can finish with all its notifications.
    // finished() must be looked at again after every call served: the worker's very last
    // Invoke is what makes it true, and the worker returns from that Invoke only once served.
    virtual void ServeUntil(const std::function<bool()>& finished) = 0;
};

} // namespace mmp
