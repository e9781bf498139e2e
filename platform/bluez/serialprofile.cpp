#include "serialprofile.h"

#include "bluezcaller.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mmp {

SerialProfile::~SerialProfile()
{
    for (const auto& [device, fd] : m_waiting) {
        ::close(fd);
    }
    for (const auto& [device, fd] : m_open) {
        ::close(fd);
    }
}

int SerialProfile::takeDescriptor(const QString& device)
{
    const std::lock_guard lock(m_mutex);
    const auto waiting = m_waiting.find(device);
    if (waiting == m_waiting.end()) {
        return -1;
    }
    const int fd = waiting->second;
    m_waiting.erase(waiting);
    return fd;
}

bool SerialProfile::dropDescriptor(const QString& device)
{
    const int fd = takeDescriptor(device);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

void SerialProfile::keepOpenLink(const QString& device, int fd)
{
    // A copy of our own: the stream's descriptor may be closed and its number reused at any
    // time, ours stays the link's until we close it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    int& slot = m_open.try_emplace(device, -1).first->second;
    if (slot >= 0) {
        ::close(slot);
    }
    slot = copy;
}

void SerialProfile::forgetOpenLink(const QString& device)
{
    const std::lock_guard lock(m_mutex);
    const auto open = m_open.find(device);
    if (open != m_open.end()) {
        ::close(open->second);
        m_open.erase(open);
    }
}

void SerialProfile::Release()
{
    if (!CalledByBluez(*this)) {
        return;
    }
    // BlueZ has dropped the registration already; the next link registers again.
    forgetRegistration();
}

void SerialProfile::forgetRegistration()
{
    m_registered = false;
    const std::lock_guard lock(m_mutex);
    for (const auto& [device, fd] : m_waiting) {
        ::close(fd);
    }
    m_waiting.clear();
}

void SerialProfile::NewConnection(const QDBusObjectPath& device, const QDBusUnixFileDescriptor& fd,
                                  const QVariantMap& /*properties*/)
{
    if (!CalledByBluez(*this)) {
        return; // the descriptor closes with the call
    }
    // The QDBusUnixFileDescriptor closes its own copy when the call is done. The duplicate
    // shares the non-blocking flag with BlueZ's copy; the stream copes with that.
    const int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    int& slot = m_waiting.try_emplace(device.path(), -1).first->second;
    if (slot >= 0) {
        ::close(slot);
    }
    slot = own;
}

void SerialProfile::RequestDisconnection(const QDBusObjectPath& device)
{
    if (!CalledByBluez(*this)) {
        return;
    }
    // Another client disconnected the profile (or BlueZ lets go of the device). BlueZ closes
    // only its own copy of the socket, which leaves the link open through ours: shut it down,
    // so that the worker's next exchange fails and it reports the link lost, as when the meter
    // closes its end. A descriptor that nobody took yet is simply dropped.
    dropDescriptor(device.path());
    const std::lock_guard lock(m_mutex);
    const auto open = m_open.find(device.path());
    if (open != m_open.end()) {
        ::shutdown(open->second, SHUT_RDWR);
        ::close(open->second);
        m_open.erase(open);
    }
}

} // namespace mmp
