#pragma once
// The org.bluez.Profile1 object of the Serial Port profile: BlueZ hands the connected RFCOMM
// socket of each ConnectProfile to NewConnection, before ConnectProfile returns.
//
// QtDBus delivers calls in the thread the object lives in, so it must live in a thread with a
// running event loop that is never the one blocked in ConnectProfile (BluezStack gives it a
// thread of its own). The descriptors it receives wait here until the caller of ConnectProfile
// takes them. For each link that is open it keeps a copy of the socket, so that BlueZ's
// RequestDisconnection can shut the link down under the stream's feet.

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <map>
#include <mutex>

namespace mmp {

class SerialProfile : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Profile1")

public:
    SerialProfile() = default;
    ~SerialProfile() override;

    // Any thread. The descriptor that arrived for the device (object path), now the caller's,
    // or -1.
    int takeDescriptor(const QString& device);
    // Closes a descriptor that arrived for the device and was never taken; whether there was
    // one.
    bool dropDescriptor(const QString& device);

    // Any thread. The link to the device is open on fd, which stays the caller's: a copy of it
    // is kept until forgetOpenLink, to shut the link down when BlueZ asks to disconnect it.
    void keepOpenLink(const QString& device, int fd);
    void forgetOpenLink(const QString& device);

    // Whether BlueZ holds our registration: set after RegisterProfile, cleared by Release, by
    // UnregisterProfile and when BlueZ leaves the bus.
    bool registered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }
    // BlueZ has let go of the registration, and of the links it handed over and nobody took.
    void forgetRegistration();

public Q_SLOTS:
    // org.bluez.Profile1. Only BlueZ may call them: anyone else on the bus is refused.
    void Release();
    void NewConnection(const QDBusObjectPath& device, const QDBusUnixFileDescriptor& fd,
                       const QVariantMap& properties);
    void RequestDisconnection(const QDBusObjectPath& device);

private:
    std::mutex m_mutex;
    std::map<QString, int> m_waiting; // device path -> descriptor not taken yet
    std::map<QString, int> m_open;    // device path -> our copy of an open link's socket
    std::atomic<bool> m_registered{false};
};

} // namespace mmp
