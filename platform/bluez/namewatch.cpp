#include "namewatch.h"

#include "blueznames.h"

#include <QDBusArgument>
#include <QMap>
#include <QVariantMap>

namespace mmp {

void NameWatch::watchFor(const QByteArray& name)
{
    const std::lock_guard lock(m_mutex);
    m_name = name;
    m_arrived = false;
}

bool NameWatch::waitForArrival(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    const bool arrived = m_changed.wait_until(lock, deadline, [this] { return m_arrived; });
    m_arrived = false;
    return arrived;
}

// InterfacesAdded(o path, a{sa{sv}} interfaces): a device BlueZ found, named already when its
// extended inquiry response or BlueZ's cache named it.
void NameWatch::interfacesAdded(const QDBusMessage& signal)
{
    const QVariantList arguments = signal.arguments();
    if (arguments.size() != 2 || !arguments.at(1).canConvert<QDBusArgument>()) {
        return;
    }
    const auto interfaces =
        qdbus_cast<QMap<QString, QVariantMap>>(arguments.at(1).value<QDBusArgument>());
    const auto device = interfaces.find(bluez::kDeviceInterface);
    if (device != interfaces.end()) {
        arrived(device->value(bluez::kNameProperty));
    }
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated) of a Device1 (the match asks
// for those only): a name learnt later.
void NameWatch::propertiesChanged(const QDBusMessage& signal)
{
    const QVariantList arguments = signal.arguments();
    if (arguments.size() != 3 || arguments.at(0).toString() != bluez::kDeviceInterface) {
        return;
    }
    const QVariant changed = arguments.at(1);
    const QVariantMap properties = changed.canConvert<QDBusArgument>()
                                       ? qdbus_cast<QVariantMap>(changed.value<QDBusArgument>())
                                       : changed.toMap();
    arrived(properties.value(bluez::kNameProperty));
}

void NameWatch::arrived(const QVariant& name)
{
    if (!name.isValid()) {
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        if (m_name.isEmpty() || name.toString().toUtf8() != m_name) {
            return;
        }
        m_arrived = true;
    }
    m_changed.notify_all();
}

} // namespace mmp
