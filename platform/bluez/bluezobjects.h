#pragma once
// BlueZ's objects as GetManagedObjects lists them, the bus they are on, and the calls to BlueZ
// that the stack's parts and the doctor make.

#include "link/bluetoothaddress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLatin1StringView>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <chrono>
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

// A time-out as QtDBus takes it.
int Milliseconds(std::chrono::milliseconds duration);
// A blocking call of method on BlueZ's object at path, logged.
QDBusMessage Call(const QDBusConnection& bus, const QString& path, QLatin1StringView interface,
                  const char* method, const QVariantList& arguments = {}, int timeoutMs = -1);
// Every object of BlueZ's, asked for now; nothing when BlueZ did not answer.
std::optional<BluezObjects> ManagedObjects(const QDBusConnection& bus);

// A radio (Adapter1) that is switched on.
struct Radio
{
    QString path;
    bool discoverable = false;
};
// The powered radios, in BlueZ's order.
std::vector<Radio> PoweredRadios(const BluezObjects& objects);
std::vector<QString> Paths(const std::vector<Radio>& radios);

// A Device1 that a link is opened through: its object, its name (or alias), address, and whether
// it was paired when the open began.
struct BluezDevice
{
    QString path;
    QString name;
    BluetoothAddress address;
    bool paired = false;
};

// Of a Device1's properties: its address, and the radio it was seen through.
std::optional<BluetoothAddress> AddressOf(const QVariantMap& device);
QString AdapterOf(const QVariantMap& device);

} // namespace mmp::bluez
