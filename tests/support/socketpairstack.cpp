/*
 * Opens each stream as a connected socket pair, returning one end and queueing the other in
 * m_peers for TakePeer(), oldest first. m_mutex guards the queue and the bound flag, so the two
 * sides may run on different threads.
 */
#include "tests/support/socketpairstack.h"

#include "protocol/meterprotocol.h"

#include <sys/socket.h>

namespace mmp {

std::unique_ptr<PosixStream> SocketPairStack::TakePeer(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before waiting, so a peer queued earlier is returned at once, and a
    // spurious wake-up doesn't end the wait.
    if (!m_opened.wait_for(lock, timeout, [this] { return !m_peers.empty(); })) {
        return nullptr;
    }
    std::unique_ptr<PosixStream> peer = std::move(m_peers.front());
    m_peers.pop_front();
    return peer;
}

void SocketPairStack::BindBluetoothFunctions()
{
    std::lock_guard lock(m_mutex);
    m_bound = true;
}

void SocketPairStack::UnbindBluetoothFunctions()
{
    std::lock_guard lock(m_mutex);
    m_bound = false;
}

bool SocketPairStack::BluetoothBound() const
{
    std::lock_guard lock(m_mutex);
    return m_bound;
}

DeviceSearch SocketPairStack::FindDevice(std::string_view deviceName)
{
    DeviceSearch search;
    search.radioFound = true;
    search.found = deviceName == DeviceName;
    // Filled in for any name; found alone says whether the search matched.
    search.address = kAddress;
    return search;
}

std::unique_ptr<LinkStream> SocketPairStack::OpenStream(BluetoothAddress address)
{
    int ends[2];
    // A wrong address is turned down before any socket is made.
    if (address != kAddress || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return nullptr;
    }
    {
        std::lock_guard lock(m_mutex);
        m_peers.push_back(std::make_unique<PosixStream>(ends[1]));
    }
    m_opened.notify_all();
    return std::make_unique<PosixStream>(ends[0]);
}

} // namespace mmp
