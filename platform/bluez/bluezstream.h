#pragma once
// The stream of an open Serial Port link through BlueZ. Closing it shuts the socket down and
// also asks BlueZ to disconnect the profile: BlueZ keeps a copy of the socket, and while it
// holds the link the next ConnectProfile would succeed without handing a new socket over.

#include "link/posixstream.h"

#include <QDBusConnection>
#include <QString>
#include <chrono>

namespace mmp {

class BluezStream : public PosixStream
{
public:
    // Takes ownership of fd, the socket BlueZ handed over for the device (object path).
    // DisconnectProfile waits at most timeout: the destruction of the worker closes a link still
    // open on the main thread.
    BluezStream(int fd, QDBusConnection bus, QString device, std::chrono::milliseconds timeout);
    ~BluezStream() override;

    void Close() override;

    // Device1.DisconnectProfile of the Serial Port profile; errors are of no interest, and
    // neither is an answer later than timeout.
    static void DisconnectProfile(const QDBusConnection& bus, const QString& device,
                                  std::chrono::milliseconds timeout);

private:
    QDBusConnection m_bus;
    QString m_device;
    std::chrono::milliseconds m_timeout;
    bool m_open = true;
};

} // namespace mmp
