#include "serialprofile.h"

#include "bluezlog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <fcntl.h>
#include <unistd.h>

namespace mmp {

SerialProfile::~SerialProfile()
{
    for (const auto& [device, fd] : m_waiting) {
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

bool SerialProfile::FromBluez()
{
    if (!calledFromDBus()) {
        return false;
    }
    // Asked anew for every call: a restarted BlueZ comes back under another unique name.
    const QString owner =
        connection().interface()->serviceOwner(QStringLiteral("org.bluez")).value();
    const bool fromBluez = !owner.isEmpty() && message().service() == owner;
    qCDebug(lcBluetooth).noquote()
        << "Profile1." + message().member() << "from" << message().service()
        << (fromBluez ? "taken" : "refused: not org.bluez's owner");
    if (fromBluez) {
        return true;
    }
    sendErrorReply(QStringLiteral("org.bluez.Error.Rejected"),
                   QStringLiteral("Only BlueZ calls this profile"));
    return false;
}

void SerialProfile::Release()
{
    if (!FromBluez()) {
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
    if (!FromBluez()) {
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
    if (!FromBluez()) {
        return;
    }
    // BlueZ shuts its copy of an open link's socket down itself, which ends the link for the
    // stream; only a descriptor that nobody took yet is ours to drop.
    dropDescriptor(device.path());
}

} // namespace mmp
