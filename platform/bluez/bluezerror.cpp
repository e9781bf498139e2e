#include "bluezerror.h"

#include "blueznames.h"

#include <QDBusMessage>
#include <QLatin1StringView>
#include <initializer_list>

namespace mmp {
namespace {

using namespace bluez;

bool IsOneOf(const QString& name, std::initializer_list<QLatin1StringView> names)
{
    for (const QLatin1StringView one : names) {
        if (name == one) {
            return true;
        }
    }
    return false;
}

// The bus's own errors for a call that reached nobody, or that nobody answered in time.
bool NobodyAnswered(const QDBusMessage& reply)
{
    return reply.type() != QDBusMessage::ErrorMessage ||
           IsOneOf(reply.errorName(),
                   {QLatin1StringView("org.freedesktop.DBus.Error.NoReply"),
                    QLatin1StringView("org.freedesktop.DBus.Error.Timeout"),
                    QLatin1StringView("org.freedesktop.DBus.Error.TimedOut"),
                    QLatin1StringView("org.freedesktop.DBus.Error.ServiceUnknown"),
                    QLatin1StringView("org.freedesktop.DBus.Error.NameHasNoOwner"),
                    QLatin1StringView("org.freedesktop.DBus.Error.Disconnected"),
                    QLatin1StringView("org.freedesktop.DBus.Error.NoServer")});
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
    if (IsOneOf(name, {kErrorAlreadyExists, kErrorAlreadyConnected})) {
        return BluezOutcome::AlreadyDone;
    }
    if (name == kErrorInProgress) {
        return BluezOutcome::InProgress;
    }
    // NotAvailable is no sign of a lost registration: ConnectProfile answers it when the
    // device's service records have no Serial Port.
    if (name == kErrorDoesNotExist) {
        return BluezOutcome::Missing;
    }
    return BluezOutcome::Refused;
}

ConnectFailure ToConnectFailure(const QDBusMessage& reply, PinAnswer pin, bool pairedBefore)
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
    // ConnectProfile of a meter paired before, which lost its link key (reset, or paired with
    // another PC): the kernel authenticates with the key it keeps, the meter answers "PIN or
    // Key Missing" (HCI 0x06, MGMT_STATUS_AUTH_FAILED, which bluetoothd ignores without a Pair
    // under way), and the RFCOMM channel's L2CAP link fails with ECONNREFUSED, which
    // ext_connect() in src/profile.c passes on. Pair is never called then: it would answer
    // AlreadyExists (pair_device() in src/device.c).
    if (pairedBefore && name == kErrorFailed &&
        message == QLatin1StringView("br-connection-refused")) {
        return ConnectFailure::PairingLost;
    }
    // RegisterProfile: another client holds the UUID (register_profile() in src/profile.c).
    if (name == kErrorNotPermitted) {
        return ConnectFailure::ProfileHeld;
    }
    // ConnectProfile: no profile of ours registered, after the one registration again.
    if (name == kErrorDoesNotExist) {
        return ConnectFailure::RegistrationLost;
    }
    // ConnectProfile: the service discovery found no Serial Port record.
    if (name == kErrorNotAvailable ||
        message == QLatin1StringView("br-connection-profile-unavailable")) {
        return ConnectFailure::NoSerialPort;
    }
    if (name == kErrorNotReady ||
        message == QLatin1StringView("br-connection-adapter-not-powered")) {
        return ConnectFailure::AdapterOff;
    }
    if (name == kErrorInProgress || message == QLatin1StringView("br-connection-busy")) {
        return ConnectFailure::Busy;
    }
    // Pair: MGMT_STATUS_CONNECT_FAILED, the page timed out (new_authentication_return() in
    // src/device.c).
    if (name == kErrorConnectionAttemptFailed) {
        return ConnectFailure::NotAnswering;
    }
    if (IsOneOf(name, {kErrorAuthenticationFailed, kErrorAuthenticationRejected,
                       kErrorAuthenticationCanceled, kErrorAuthenticationTimeout})) {
        return ConnectFailure::PairingRefused;
    }
    // ConnectProfile: Failed with btd_error_bredr_conn_from_errno()'s text; older BlueZ says
    // strerror(EHOSTDOWN).
    if (name == kErrorFailed && (message == QLatin1StringView("br-connection-page-timeout") ||
                                 message == QLatin1StringView("br-connection-timeout") ||
                                 message == QLatin1StringView("Host is down"))) {
        return ConnectFailure::NotAnswering;
    }
    return ConnectFailure::Unknown;
}

} // namespace mmp
