#include "bluezobjects.h"

#include "bluezlog.h"
#include "blueznames.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QLatin1StringView>

namespace mmp::bluez {

std::optional<BluezObjects> ParseManagedObjects(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        !reply.arguments().at(0).canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto map = reply.arguments().at(0).value<QDBusArgument>();
    if (map.currentSignature() != QLatin1StringView("a{oa{sa{sv}}}")) {
        return std::nullopt;
    }
    BluezObjects objects;
    map.beginMap();
    while (!map.atEnd()) {
        BluezObject object;
        QDBusObjectPath path;
        map.beginMapEntry();
        map >> path >> object.interfaces;
        map.endMapEntry();
        object.path = path.path();
        objects.push_back(std::move(object));
    }
    map.endMap();
    return objects;
}

QDBusMessage MethodCall(const QString& path, QLatin1StringView interface, const char* method,
                        const QVariantList& arguments)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, path, interface, QLatin1StringView(method));
    call.setArguments(arguments);
    return call;
}

QDBusMessage RegisterProfileCall(const QString& profilePath)
{
    return MethodCall(kManagerPath, kProfileManagerInterface, "RegisterProfile",
                      {QVariant::fromValue(QDBusObjectPath(profilePath)), QString(kSerialPortUuid),
                       QVariantMap{{QStringLiteral("Role"), QStringLiteral("client")}}});
}

QDBusMessage UnregisterProfileCall(const QString& profilePath)
{
    return MethodCall(kManagerPath, kProfileManagerInterface, "UnregisterProfile",
                      {QVariant::fromValue(QDBusObjectPath(profilePath))});
}

QDBusMessage RegisterAgentCall(const QString& agentPath)
{
    return MethodCall(kManagerPath, kAgentManagerInterface, "RegisterAgent",
                      {QVariant::fromValue(QDBusObjectPath(agentPath)), QString(kAgentCapability)});
}

QDBusMessage UnregisterAgentCall(const QString& agentPath)
{
    return MethodCall(kManagerPath, kAgentManagerInterface, "UnregisterAgent",
                      {QVariant::fromValue(QDBusObjectPath(agentPath))});
}

int Milliseconds(std::chrono::milliseconds duration)
{
    return static_cast<int>(duration.count());
}

QDBusMessage Call(const QDBusConnection& bus, const QString& path, QLatin1StringView interface,
                  const char* method, const QVariantList& arguments, int timeoutMs)
{
    return LoggedCall(bus, MethodCall(path, interface, method, arguments), timeoutMs);
}

std::optional<BluezObjects> ManagedObjects(const QDBusConnection& bus)
{
    return ParseManagedObjects(
        Call(bus, QStringLiteral("/"), kObjectManagerInterface, "GetManagedObjects"));
}

std::vector<Radio> PoweredRadios(const BluezObjects& objects)
{
    std::vector<Radio> radios;
    for (const BluezObject& object : objects) {
        const auto adapter = object.interfaces.find(kAdapterInterface);
        if (adapter != object.interfaces.end() && adapter->value(kPoweredProperty).toBool()) {
            radios.push_back({object.path, adapter->value(kDiscoverableProperty).toBool()});
        }
    }
    return radios;
}

std::vector<QString> Paths(const std::vector<Radio>& radios)
{
    std::vector<QString> paths;
    for (const Radio& radio : radios) {
        paths.push_back(radio.path);
    }
    return paths;
}

std::optional<BluetoothAddress> AddressOf(const QVariantMap& device)
{
    return BluetoothAddress::Parse(device.value(kAddressProperty).toString().toStdString());
}

QString AdapterOf(const QVariantMap& device)
{
    return device.value(kAdapterProperty).value<QDBusObjectPath>().path();
}

QString SystemBusAddress()
{
    return qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS",
                                QStringLiteral("unix:path=/var/run/dbus/system_bus_socket"));
}

} // namespace mmp::bluez
