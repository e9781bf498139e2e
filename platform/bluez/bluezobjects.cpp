#include "bluezobjects.h"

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

QString SystemBusAddress()
{
    return qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS",
                                QStringLiteral("unix:path=/var/run/dbus/system_bus_socket"));
}

} // namespace mmp::bluez
