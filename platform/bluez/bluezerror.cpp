#include "bluezerror.h"

#include <QDBusMessage>
#include <QLatin1StringView>
#include <initializer_list>

namespace mmp {
namespace {

bool IsOneOf(const QString& name, std::initializer_list<const char*> names)
{
    for (const char* one : names) {
        if (name == QLatin1StringView(one)) {
            return true;
        }
    }
    return false;
}

// The bus's own errors for a call that reached nobody, or that nobody answered in time.
bool NobodyAnswered(const QDBusMessage& reply)
{
    return reply.type() != QDBusMessage::ErrorMessage ||
           IsOneOf(
               reply.errorName(),
               {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                "org.freedesktop.DBus.Error.TimedOut", "org.freedesktop.DBus.Error.ServiceUnknown",
                "org.freedesktop.DBus.Error.NameHasNoOwner",
                "org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.NoServer"});
}

} // namespace

BluezOutcome ToBluezOutcome(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return BluezOutcome::Done;
    }
    if (NobodyAnswered(reply)) {
        return BluezOutcome::NoAnswer;
    }
    const QString name = reply.errorName();
    if (IsOneOf(name, {"org.bluez.Error.AlreadyExists", "org.bluez.Error.AlreadyConnected"})) {
        return BluezOutcome::AlreadyDone;
    }
    if (name == QLatin1StringView("org.bluez.Error.InProgress")) {
        return BluezOutcome::InProgress;
    }
    // NotAvailable is no sign of a lost registration: ConnectProfile answers it when the
    // device's service records have no Serial Port.
    if (name == QLatin1StringView("org.bluez.Error.DoesNotExist")) {
        return BluezOutcome::Missing;
    }
    return BluezOutcome::Refused;
}

ConnectFailure ToConnectFailure(const QDBusMessage& reply, PinAnswer pin)
{
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return ConnectFailure::None;
    }
    // A pairing that got no PIN fails as any refused pairing does; the question tells why.
    if (pin == PinAnswer::Cancelled) {
        return ConnectFailure::PinCancelled;
    }
    if (pin == PinAnswer::NobodyToAsk) {
        return ConnectFailure::PinRequired;
    }
    if (NobodyAnswered(reply)) {
        return ConnectFailure::BluetoothMissing;
    }
    const QString name = reply.errorName();
    const QString message = reply.errorMessage();
    // RegisterProfile: another client holds the UUID (register_profile() in src/profile.c).
    if (name == QLatin1StringView("org.bluez.Error.NotPermitted")) {
        return ConnectFailure::ProfileHeld;
    }
    // ConnectProfile: no profile of ours registered, after the one registration again.
    if (name == QLatin1StringView("org.bluez.Error.DoesNotExist")) {
        return ConnectFailure::RegistrationLost;
    }
    // ConnectProfile: the service discovery found no Serial Port record.
    if (name == QLatin1StringView("org.bluez.Error.NotAvailable") ||
        message == QLatin1StringView("br-connection-profile-unavailable")) {
        return ConnectFailure::NoSerialPort;
    }
    if (name == QLatin1StringView("org.bluez.Error.NotReady") ||
        message == QLatin1StringView("br-connection-adapter-not-powered")) {
        return ConnectFailure::AdapterOff;
    }
    if (name == QLatin1StringView("org.bluez.Error.InProgress") ||
        message == QLatin1StringView("br-connection-busy")) {
        return ConnectFailure::Busy;
    }
    // Pair: MGMT_STATUS_CONNECT_FAILED, the page timed out (new_authentication_return() in
    // src/device.c).
    if (name == QLatin1StringView("org.bluez.Error.ConnectionAttemptFailed")) {
        return ConnectFailure::NotAnswering;
    }
    if (IsOneOf(name,
                {"org.bluez.Error.AuthenticationFailed", "org.bluez.Error.AuthenticationRejected",
                 "org.bluez.Error.AuthenticationCanceled",
                 "org.bluez.Error.AuthenticationTimeout"})) {
        return ConnectFailure::PairingRefused;
    }
    // ConnectProfile: Failed with btd_error_bredr_conn_from_errno()'s text; older BlueZ says
    // strerror(EHOSTDOWN).
    if (name == QLatin1StringView("org.bluez.Error.Failed") &&
        (message == QLatin1StringView("br-connection-page-timeout") ||
         message == QLatin1StringView("br-connection-timeout") ||
         message == QLatin1StringView("Host is down"))) {
        return ConnectFailure::NotAnswering;
    }
    return ConnectFailure::Unknown;
}

} // namespace mmp
