#pragma once
// BlueZ's objects as GetManagedObjects lists them, and the bus they are on: what the stack and
// the doctor both read.

#include <QDBusMessage>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <vector>

namespace mmp::bluez {

struct BluezObject
{
    QString path;
    QMap<QString, QVariantMap> interfaces; // interface -> its properties
};
using BluezObjects = std::vector<BluezObject>;

// The objects of a GetManagedObjects reply, in the order BlueZ returned them (a QMap would sort
// them by path, and the first device of the meter's name must win); nothing for an error or a
// reply of another shape.
std::optional<BluezObjects> ParseManagedObjects(const QDBusMessage& reply);

// DBUS_SYSTEM_BUS_ADDRESS when set, else libdbus's own choice.
QString SystemBusAddress();

} // namespace mmp::bluez
