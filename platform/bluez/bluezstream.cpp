#include "bluezstream.h"

#include "bluezlog.h"
#include "bluezstack.h"

#include <QDBusMessage>
#include <utility>

namespace mmp {

BluezStream::BluezStream(int fd, QDBusConnection bus, QString device,
                         std::chrono::milliseconds timeout)
    : PosixStream(fd), m_bus(std::move(bus)), m_device(std::move(device)), m_timeout(timeout)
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
    DisconnectProfile(m_bus, m_device, m_timeout);
}

void BluezStream::DisconnectProfile(const QDBusConnection& bus, const QString& device,
                                    std::chrono::milliseconds timeout)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(BluezStack::kService, device, BluezStack::kDeviceInterface,
                                       QStringLiteral("DisconnectProfile"));
    call << BluezStack::kSerialPortUuid;
    LoggedCall(bus, call, static_cast<int>(timeout.count()));
}

} // namespace mmp
