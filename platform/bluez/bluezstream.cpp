#include "bluezstream.h"

#include "bluezstack.h"

#include <QDBusMessage>
#include <utility>

namespace mmp {

BluezStream::BluezStream(int fd, QDBusConnection bus, QString device)
    : PosixStream(fd), m_bus(std::move(bus)), m_device(std::move(device))
{
}

BluezStream::~BluezStream()
{
    Close();
}

void BluezStream::Close()
{
    if (!m_open) {
        return;
    }
    m_open = false;
    PosixStream::Close();
    DisconnectProfile(m_bus, m_device);
}

void BluezStream::DisconnectProfile(const QDBusConnection& bus, const QString& device)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(BluezStack::kService, device, BluezStack::kDeviceInterface,
                                       QStringLiteral("DisconnectProfile"));
    call << BluezStack::kSerialPortUuid;
    bus.call(call);
}

} // namespace mmp
