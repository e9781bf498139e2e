#pragma once
// The stream of an open Serial Port link through BlueZ. Closing it shuts the socket down and
// also asks BlueZ to disconnect the profile: BlueZ keeps a copy of the socket, and while it
// holds the link the next ConnectProfile would succeed without handing a new socket over.

#include "link/posixstream.h"

#include <QDBusConnection>
#include <QString>

namespace mmp {

class BluezStream : public PosixStream
{
public:
    // Takes ownership of fd, the socket BlueZ handed over for the device (object path).
    BluezStream(int fd, QDBusConnection bus, QString device);
    ~BluezStream() override;

    void Close() override;

    // Device1.DisconnectProfile of the Serial Port profile; errors are of no interest.
    static void DisconnectProfile(const QDBusConnection& bus, const QString& device);

private:
    QDBusConnection m_bus;
    QString m_device;
    bool m_open = true;
};

} // namespace mmp
