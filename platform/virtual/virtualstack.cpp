/*
 * Plays a Bluetooth stack in memory, with a virtual meter at the other end of each link. A
 * successful OpenStream makes a pair of connected streams, returns one and lets a new thread serve
 * the meter on the other. The setters change what later searches and opens meet, and the counters
 * record what was asked. One mutex guards this state, while m_stopping tells the session threads
 * to finish.
 */
#include "virtualstack.h"

#include "link/streampair.h"
#include "protocol/meterprotocol.h"

namespace mmp {

VirtualStack::VirtualStack(VirtualMeter& meter, BluetoothAddress address)
    : m_meter(meter), m_address(address)
{
}

// Session threads use m_meter and m_stopping, so all are joined before the members go; the meter
// must outlive the stack.
VirtualStack::~VirtualStack()
{
    m_stopping = true;
    std::vector<Session> sessions;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but joined outside it, so the mutex is not held while sessions
        // wind down.
        sessions.swap(m_sessions);
    }
    for (Session& session : sessions) {
        session.thread.join();
    }
}

void VirtualStack::setRadioPresent(bool present)
{
    std::lock_guard lock(m_mutex);
    m_radioPresent = present;
}

void VirtualStack::setMeterInRange(bool inRange)
{
    std::lock_guard lock(m_mutex);
    m_inRange = inRange;
}

void VirtualStack::MissSearches(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_missSearches = count;
}

void VirtualStack::FailOpens(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_failOpens = count;
}

void VirtualStack::setAddress(BluetoothAddress address)
{
    std::lock_guard lock(m_mutex);
    m_address = address;
}

std::size_t VirtualStack::searchCount() const
{
    std::lock_guard lock(m_mutex);
    return m_searches;
}

std::size_t VirtualStack::openAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_opens;
}

std::size_t VirtualStack::heldSessions() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

std::string VirtualStack::lastSearchedName() const
{
    std::lock_guard lock(m_mutex);
    return m_lastName;
}

void VirtualStack::BindBluetoothFunctions()
{
    std::lock_guard lock(m_mutex);
    m_bound = true;
}

void VirtualStack::UnbindBluetoothFunctions()
{
    std::lock_guard lock(m_mutex);
    m_bound = false;
}

bool VirtualStack::BluetoothBound() const
{
    std::lock_guard lock(m_mutex);
    return m_bound;
}

DeviceSearch VirtualStack::FindDevice(std::string_view deviceName)
{
    std::lock_guard lock(m_mutex);
    ++m_searches;
    m_lastName = deviceName;
    DeviceSearch search;
    search.radioFound = m_radioPresent;
    if (!m_radioPresent || !m_inRange || deviceName != DeviceName) {
        return search;
    }
    // Only a search that would have succeeded uses up a miss: after MissSearches(2) two such
    // searches fail and the third finds the meter.
    if (m_missSearches > 0) {
        --m_missSearches;
        return search;
    }
    search.found = true;
    search.address = m_address;
    return search;
}

DeviceList VirtualStack::FindDevices(std::string_view deviceName)
{
    return FindDeviceAsList(deviceName, std::string(kRadioName));
}

std::unique_ptr<LinkStream> VirtualStack::OpenStream(BluetoothAddress address)
{
    std::lock_guard lock(m_mutex);
    ++m_opens;
    // Unlike a missed search, a planned failure is used up before radio, range and address are
    // looked at.
    if (m_failOpens > 0) {
        --m_failOpens;
        return nullptr;
    }
    if (!m_radioPresent || !m_inRange || address != m_address) {
        return nullptr;
    }
    StreamPair ends = MakeStreamPair();
    if (!ends.first) {
        return nullptr;
    }
    // A demonstration may connect again and again: the ended sessions' threads go now.
    std::erase_if(m_sessions, [](Session& session) {
        if (!*session.ended) {
            return false;
        }
        // The flag is set after Serve returns, so this join waits only for the thread's last
        // steps, although the mutex is held.
        session.thread.join();
        return true;
    });
    // Shared between thread and session entry, because entries move within the vector and the
    // thread needs a flag that stays put.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, ended, meterEnd = std::move(ends.second)] {
        m_meter.Serve(*meterEnd, m_stopping);
        *ended = true;
    });
    m_sessions.push_back({std::move(thread), std::move(ended)});
    return std::move(ends.first);
}

} // namespace mmp
