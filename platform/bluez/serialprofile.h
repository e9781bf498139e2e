#pragma once
// The org.bluez.Profile1 object of the Serial Port profile: BlueZ hands the connected RFCOMM
// socket of each ConnectProfile to NewConnection, before ConnectProfile returns.
//
// QtDBus delivers calls in the thread the object lives in, so it must live in a thread with a
// running event loop that is never the one blocked in ConnectProfile (BluezStack gives it a
// thread of its own). The descriptors it receives wait here until the caller of ConnectProfile
// takes them.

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

    // Whether BlueZ holds our registration: set after RegisterProfile, cleared by Release and
    // when BlueZ leaves the bus.
    bool registered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }
    // BlueZ has let go of the registration, and of the links it handed over and nobody took.
    void forgetRegistration();

public Q_SLOTS:
    // org.bluez.Profile1. Only BlueZ may call them: anyone else on the bus is refused, so no
    // other peer can slip the link a socket of its own or drop ours.
    void Release();
    void NewConnection(const QDBusObjectPath& device, const QDBusUnixFileDescriptor& fd,
                       const QVariantMap& properties);
    void RequestDisconnection(const QDBusObjectPath& device);

private:
    // Whether the call comes from the owner of org.bluez; answers anyone else with an error.
    bool FromBluez();

    std::mutex m_mutex;
    std::map<QString, int> m_waiting; // device path -> descriptor not taken yet
    std::atomic<bool> m_registered{false};
};

} // namespace mmp
