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
    // NotAvailable is no sign of a lost registration by itself: ConnectProfile answers it also
    // when the device's service records have no Serial Port (SerialPortRecord).
    if (name == kErrorDoesNotExist) {
        return BluezOutcome::Missing;
    }
    return BluezOutcome::Refused;
}

bool Held(const QDBusMessage& reply)
{
    const BluezOutcome outcome = ToBluezOutcome(reply);
    return outcome == BluezOutcome::Done || outcome == BluezOutcome::AlreadyDone;
}

namespace {

// One answer of bluetoothd 5.66 and its reason. An empty message stands for any message of
// that name, after the rows that name one.
struct Reason
{
    QLatin1StringView name;
    QLatin1StringView message;
    ConnectFailure failure;
};

// Every error the calls of the link can get, by the function of bluetoothd's that gives it.
// The Failed "br-connection-*" texts are btd_error_bredr_conn_from_errno() (src/error.c) of
// the errno the kernel's connection failed with, which bt_to_errno() made of the HCI status.
const Reason kReasons[] = {
    // The bus's own: nobody answered in time (the client's time-out), or nobody is there.
    {QLatin1StringView("org.freedesktop.DBus.Error.NoReply"), {}, ConnectFailure::BluetoothSlow},
    {QLatin1StringView("org.freedesktop.DBus.Error.Timeout"), {}, ConnectFailure::BluetoothSlow},
    {QLatin1StringView("org.freedesktop.DBus.Error.TimedOut"), {}, ConnectFailure::BluetoothSlow},
    {QLatin1StringView("org.freedesktop.DBus.Error.ServiceUnknown"),
     {},
     ConnectFailure::BluetoothMissing},
    {QLatin1StringView("org.freedesktop.DBus.Error.NameHasNoOwner"),
     {},
     ConnectFailure::BluetoothMissing},
    {QLatin1StringView("org.freedesktop.DBus.Error.Disconnected"),
     {},
     ConnectFailure::BluetoothMissing},
    {QLatin1StringView("org.freedesktop.DBus.Error.NoServer"),
     {},
     ConnectFailure::BluetoothMissing},

    // RegisterProfile (register_profile() in src/profile.c): AlreadyExists is our own
    // registration, held already; NotPermitted another client's of the same UUID as written.
    {kErrorAlreadyExists, {}, ConnectFailure::None},
    {kErrorNotPermitted, QLatin1StringView("UUID already registered"), ConnectFailure::ProfileHeld},
    {kErrorNotPermitted, {}, ConnectFailure::ProfileHeld},

    // ConnectProfile: connect_profiles() answers at once ...
    {kErrorInProgress, QLatin1StringView("br-connection-busy"), ConnectFailure::Busy},
    {kErrorNotReady, QLatin1StringView("br-connection-adapter-not-powered"),
     ConnectFailure::AdapterOff},
    // ... no service of the UUID on a device whose records are known (a lost registration
    // has its own reason, from the records: see ToConnectFailure) ...
    {kErrorNotAvailable, QLatin1StringView("br-connection-profile-unavailable"),
     ConnectFailure::NoSerialPort},
    {kErrorInvalidArguments, QLatin1StringView("br-connection-invalid-argument"),
     ConnectFailure::Unknown},
    // ... device_browse_sdp() could not start the service discovery ...
    {kErrorFailed, QLatin1StringView("br-connection-sdp-search"), ConnectFailure::BluetoothFault},
    // ... and the connection failed: browse_request_complete(), device_profile_connected().
    // A link of BlueZ's to the meter exists already (EALREADY, EISCONN), or the controller is
    // busy (EBUSY: Command Disallowed).
    {kErrorFailed, QLatin1StringView("br-connection-already-connected"), ConnectFailure::Busy},
    {kErrorFailed, QLatin1StringView("br-connection-busy"), ConnectFailure::Busy},
    // The page timed out (EHOSTDOWN), the link timed out (ETIMEDOUT: Connection Timeout, LMP
    // Response Timeout), the meter ended it (ECONNRESET: Remote User Terminated, Remote Power
    // Off), or the link dropped while the profile connected (device_disconnected():
    // br-connection-canceled).
    {kErrorFailed, QLatin1StringView("br-connection-page-timeout"), ConnectFailure::NotAnswering},
    {kErrorFailed, QLatin1StringView("br-connection-timeout"), ConnectFailure::NotAnswering},
    {kErrorFailed, QLatin1StringView("br-connection-aborted-by-remote"),
     ConnectFailure::NotAnswering},
    {kErrorFailed, QLatin1StringView("br-connection-canceled"), ConnectFailure::NotAnswering},
    // search_cb()'s strerror(EHOSTDOWN), and what BlueZ before 5.51 said of every page timeout.
    {kErrorFailed, QLatin1StringView("Host is down"), ConnectFailure::NotAnswering},
    // The meter's record names no RFCOMM channel (ENOPROTOOPT), or the meter lacks a feature
    // the link needs (EOPNOTSUPP: Unsupported Remote Feature): not the meter it should be.
    {kErrorFailed, QLatin1StringView("br-connection-profile-unavailable"),
     ConnectFailure::NoSerialPort},
    {kErrorFailed, QLatin1StringView("br-connection-not-supported"), ConnectFailure::NoSerialPort},
    // Refused (ECONNREFUSED: Rejected Limited Resources/Security/Personal, the meter's RFCOMM
    // channel refused, or the profile's NewConnection refused), or no room for another link
    // (EMLINK: Connection Limit Exceeded).
    {kErrorFailed, QLatin1StringView("br-connection-refused"), ConnectFailure::ConnectionRefused},
    {kErrorFailed, QLatin1StringView("br-connection-concurrent-connection-limit"),
     ConnectFailure::ConnectionRefused},
    {kErrorFailed, QLatin1StringView("br-connection-adapter-not-powered"),
     ConnectFailure::AdapterOff},
    // This PC's side failed: the socket (EIO, EBADFD, ENOMEM, EINVAL), the link ended by the
    // PC (ECONNABORTED: Connection Terminated By Local Host, the adapter powered down), or the
    // two radios disagreed (EPROTO: Unknown LMP PDU, LMP Error Transaction Collision).
    {kErrorFailed, QLatin1StringView("br-connection-create-socket"),
     ConnectFailure::BluetoothFault},
    {kErrorFailed, QLatin1StringView("br-connection-bad-socket"), ConnectFailure::BluetoothFault},
    {kErrorFailed, QLatin1StringView("br-connection-memory-allocation"),
     ConnectFailure::BluetoothFault},
    {kErrorFailed, QLatin1StringView("br-connection-invalid-argument"),
     ConnectFailure::BluetoothFault},
    {kErrorFailed, QLatin1StringView("br-connection-aborted-by-local"),
     ConnectFailure::BluetoothFault},
    {kErrorFailed, QLatin1StringView("br-connection-lmp-protocol-error"),
     ConnectFailure::BluetoothFault},
    // Every other errno: in practice the failed authentication (EACCES: Authentication
    // Failure, EBADE: PIN or Key Missing).
    {kErrorFailed, QLatin1StringView("br-connection-unknown"), ConnectFailure::PairingRefused},
    // Older BlueZ, and a registration gone between the calls.
    {kErrorDoesNotExist, {}, ConnectFailure::RegistrationLost},

    // Pair (pair_device(), new_authentication_return() and browse_request_complete() in
    // src/device.c): a pairing of another client's is under way ...
    {kErrorInProgress, QLatin1StringView("In Progress"), ConnectFailure::Busy},
    {kErrorInvalidArguments, QLatin1StringView("Invalid arguments in method call"),
     ConnectFailure::Unknown},
    // ... adapter_create_bonding() could not ask the kernel (-EIO) ...
    {kErrorFailed, QLatin1StringView("Input/output error"), ConnectFailure::BluetoothFault},
    // ... MGMT_STATUS_CONNECT_FAILED: the page timed out ...
    {kErrorConnectionAttemptFailed, {}, ConnectFailure::NotAnswering},
    // ... MGMT_STATUS_TIMEOUT, _CANCELLED, _DISCONNECTED, _NO_RESOURCES: the meter went out of
    // range or stopped answering mid-pairing (Connection Timeout, LMP Response Timeout, Remote
    // User Terminated, Connection Terminated) ...
    {kErrorAuthenticationTimeout, {}, ConnectFailure::PairingInterrupted},
    {kErrorAuthenticationCanceled, {}, ConnectFailure::PairingInterrupted},
    // ... MGMT_STATUS_REJECTED, _BUSY: the meter does not accept pairing now (Pairing Not
    // Allowed, Repeated Attempts) ...
    {kErrorAuthenticationRejected, {}, ConnectFailure::PairingRefused},
    // ... every other status: the authentication failed (a wrong PIN, or none) ...
    {kErrorAuthenticationFailed, {}, ConnectFailure::PairingRefused},
    // ... and a pairing without a stored key that the link lost during the service discovery
    // after it: device_disconnected() dropped it.
    {kErrorFailed, QLatin1StringView("Not paired"), ConnectFailure::PairingInterrupted},

    // StartDiscovery (start_discovery() in src/adapter.c): the adapter is off; our discovery
    // runs already, or the kernel refused one (btd_error_busy()).
    {kErrorNotReady, QLatin1StringView("Resource Not Ready"), ConnectFailure::AdapterOff},
    {kErrorInProgress, QLatin1StringView("Operation already in progress"), ConnectFailure::Busy},

    // Any other text of these names.
    {kErrorNotReady, {}, ConnectFailure::AdapterOff},
    {kErrorInProgress, {}, ConnectFailure::Busy},
};

} // namespace

ConnectFailure ToConnectFailure(const QDBusMessage& reply, PinAnswer pin, SerialPortRecord record,
                                bool pairedBefore)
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
    // BlueZ answers its own time-out as a wrong PIN (AuthenticationFailed): only the question
    // tells them apart.
    if (pin == PinAnswer::TimedOut) {
        return ConnectFailure::PinTimedOut;
    }
    if (pin == PinAnswer::Interrupted) {
        return ConnectFailure::PairingInterrupted;
    }
    // Not even sent: no bus to send it on.
    if (reply.type() != QDBusMessage::ErrorMessage) {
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
    // The device has the record, but BlueZ has no service for it: no profile of the Serial
    // Port is registered, as after a restart of BlueZ that went unseen.
    if (name == kErrorNotAvailable && record == SerialPortRecord::Present) {
        return ConnectFailure::RegistrationLost;
    }
    const Reason* anyMessage = nullptr;
    for (const Reason& reason : kReasons) {
        if (name != reason.name) {
            continue;
        }
        if (reason.message.isEmpty()) {
            anyMessage = anyMessage != nullptr ? anyMessage : &reason;
        } else if (message == reason.message) {
            return reason.failure;
        }
    }
    return anyMessage != nullptr ? anyMessage->failure : ConnectFailure::Unknown;
}

bool HasSerialPort(const QStringList& uuids)
{
    return uuids.contains(kSerialPortUuid, Qt::CaseInsensitive);
}

} // namespace mmp
