#include "bluezerror.h"

#include <QDBusMessage>
#include <QLatin1StringView>

namespace mmp {

BluezOutcome ToBluezOutcome(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return BluezOutcome::Done;
    }
    if (reply.type() != QDBusMessage::ErrorMessage) {
        return BluezOutcome::NoAnswer;
    }
    const QString name = reply.errorName();
    if (name == QLatin1StringView("org.bluez.Error.AlreadyExists") ||
        name == QLatin1StringView("org.bluez.Error.AlreadyConnected") ||
        name == QLatin1StringView("org.bluez.Error.InProgress")) {
        return BluezOutcome::AlreadyDone;
    }
    if (name == QLatin1StringView("org.bluez.Error.DoesNotExist") ||
        name == QLatin1StringView("org.bluez.Error.NotAvailable")) {
        return BluezOutcome::Missing;
    }
    if (name == QLatin1StringView("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1StringView("org.freedesktop.DBus.Error.Timeout") ||
        name == QLatin1StringView("org.freedesktop.DBus.Error.TimedOut") ||
        name == QLatin1StringView("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1StringView("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1StringView("org.freedesktop.DBus.Error.Disconnected") ||
        name == QLatin1StringView("org.freedesktop.DBus.Error.NoServer")) {
        return BluezOutcome::NoAnswer;
    }
    return BluezOutcome::Refused;
}

} // namespace mmp
