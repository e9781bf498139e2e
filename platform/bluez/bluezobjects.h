#pragma once
// BlueZ's objects as GetManagedObjects lists them, the bus they are on, and the calls to BlueZ
// that the stack and the doctor both make.

#include <QDBusMessage>
#include <QLatin1StringView>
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

// A call of method on BlueZ's object at path.
QDBusMessage MethodCall(const QString& path, QLatin1StringView interface, const char* method,
                        const QVariantList& arguments = {});
// The Serial Port profile, as a client, exported at profilePath; and letting go of it.
QDBusMessage RegisterProfileCall(const QString& profilePath);
QDBusMessage UnregisterProfileCall(const QString& profilePath);
// A pairing agent exported at agentPath, never asking to be the default one; and letting go.
QDBusMessage RegisterAgentCall(const QString& agentPath);
QDBusMessage UnregisterAgentCall(const QString& agentPath);

} // namespace mmp::bluez
