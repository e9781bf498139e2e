// BlueZ's answers, as bluetoothd 5.66 gives them, turned into the reasons of a failed open: the
// one place that reads them, row by row, also for the answers the fake BlueZ never gives.

#include "platform/bluez/bluezerror.h"
#include "tests/support/testnames.h"

#include <QDBusMessage>
#include <gtest/gtest.h>
#include <string>

namespace mmp {
namespace {

struct ReasonCase
{
    std::string name;
    QString error; // empty: a reply
    QString message;
    PinAnswer pin;
    ConnectFailure failure;
    SerialPortRecord record;
    bool pairedBefore = false; // the device was paired when the open began

    friend void PrintTo(const ReasonCase& row, std::ostream* out) { *out << row.name; }
};

class BluezReason : public testing::TestWithParam<ReasonCase>
{
};

TEST_P(BluezReason, AnswerGivesTheReason)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/hci0/dev_00_1A_7D_DA_71_13"),
        QStringLiteral("org.bluez.Device1"), QStringLiteral("ConnectProfile"));
    const QDBusMessage reply = GetParam().error.isEmpty()
                                   ? call.createReply()
                                   : call.createErrorReply(GetParam().error, GetParam().message);
    const ConnectFailure failure =
        ToConnectFailure(reply, GetParam().pin, GetParam().record, GetParam().pairedBefore);
    EXPECT_EQ(failure, GetParam().failure) << ConnectFailureName(failure);
}

ReasonCase Row(std::string name, const char* error, const char* message, ConnectFailure failure,
               PinAnswer pin = PinAnswer::NotAsked,
               SerialPortRecord record = SerialPortRecord::Absent)
{
    return {std::move(name), QString::fromLatin1(error), QString::fromLatin1(message), pin, failure,
            record};
}

ReasonCase Failed(std::string name, const char* message, ConnectFailure failure)
{
    return Row(std::move(name), "org.bluez.Error.Failed", message, failure);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, BluezReason,
    testing::Values(
        Row("Reply", "", "", ConnectFailure::None),
        Row("ReplyAfterAPin", "", "", ConnectFailure::None, PinAnswer::Given),
        // RegisterProfile (register_profile() in src/profile.c)
        Row("OurRegistrationHeldAlready", "org.bluez.Error.AlreadyExists", "Already Exists",
            ConnectFailure::None),
        Row("UuidHeldByAnotherClient", "org.bluez.Error.NotPermitted", "UUID already registered",
            ConnectFailure::ProfileHeld),
        // ConnectProfile: connect_profiles() in src/device.c
        Row("ConnectionBusy", "org.bluez.Error.InProgress", "br-connection-busy",
            ConnectFailure::Busy),
        Row("AdapterNotPowered", "org.bluez.Error.NotReady", "br-connection-adapter-not-powered",
            ConnectFailure::AdapterOff),
        Row("NoSerialPortRecord", "org.bluez.Error.NotAvailable",
            "br-connection-profile-unavailable", ConnectFailure::NoSerialPort),
        Row("RecordButNoRegistration", "org.bluez.Error.NotAvailable",
            "br-connection-profile-unavailable", ConnectFailure::RegistrationLost,
            PinAnswer::NotAsked, SerialPortRecord::Present),
        Row("MalformedCall", "org.bluez.Error.InvalidArguments", "br-connection-invalid-argument",
            ConnectFailure::Unknown),
        // ConnectProfile: btd_error_bredr_conn_from_errno() in src/error.c, one row per text
        Failed("AlreadyConnected", "br-connection-already-connected", ConnectFailure::Busy),
        Failed("PageTimeout", "br-connection-page-timeout", ConnectFailure::NotAnswering),
        Failed("RecordWithoutChannel", "br-connection-profile-unavailable",
               ConnectFailure::NoSerialPort),
        Failed("SdpSearchNotStarted", "br-connection-sdp-search", ConnectFailure::BluetoothFault),
        Failed("SocketNotCreated", "br-connection-create-socket", ConnectFailure::BluetoothFault),
        Failed("InvalidArgument", "br-connection-invalid-argument", ConnectFailure::BluetoothFault),
        Failed("AdapterNotPoweredFailed", "br-connection-adapter-not-powered",
               ConnectFailure::AdapterOff),
        Failed("NotSupported", "br-connection-not-supported", ConnectFailure::NoSerialPort),
        Failed("BadSocket", "br-connection-bad-socket", ConnectFailure::BluetoothFault),
        Failed("MemoryAllocation", "br-connection-memory-allocation",
               ConnectFailure::BluetoothFault),
        Failed("ControllerBusy", "br-connection-busy", ConnectFailure::Busy),
        Failed("ConnectionLimit", "br-connection-concurrent-connection-limit",
               ConnectFailure::ConnectionRefused),
        Failed("ConnectionTimeout", "br-connection-timeout", ConnectFailure::NotAnswering),
        Failed("Refused", "br-connection-refused", ConnectFailure::ConnectionRefused),
        Failed("AbortedByTheMeter", "br-connection-aborted-by-remote",
               ConnectFailure::NotAnswering),
        Failed("AbortedByThisPc", "br-connection-aborted-by-local", ConnectFailure::BluetoothFault),
        Failed("LmpProtocolError", "br-connection-lmp-protocol-error",
               ConnectFailure::BluetoothFault),
        Failed("LinkDroppedWhileConnecting", "br-connection-canceled",
               ConnectFailure::NotAnswering),
        Failed("AuthenticationOfTheLinkFailed", "br-connection-unknown",
               ConnectFailure::PairingRefused),
        Failed("HostDown", "Host is down", ConnectFailure::NotAnswering),
        Row("ProfileDroppedOnOlderBluez", "org.bluez.Error.DoesNotExist", "Does Not Exist",
            ConnectFailure::RegistrationLost),
        // Pair (pair_device(), new_authentication_return(), browse_request_complete() in
        // src/device.c)
        Row("PairingUnderWayAlready", "org.bluez.Error.InProgress", "In Progress",
            ConnectFailure::Busy),
        Row("PairedMeanwhile", "org.bluez.Error.AlreadyExists", "Already Paired",
            ConnectFailure::None),
        Row("PairMalformed", "org.bluez.Error.InvalidArguments", "Invalid arguments in method call",
            ConnectFailure::Unknown),
        Failed("KernelNotAsked", "Input/output error", ConnectFailure::BluetoothFault),
        // ConnectProfile of a paired meter that lost its link key: "PIN or Key Missing" fails
        // the RFCOMM channel with ECONNREFUSED (ext_connect() in src/profile.c)
        ReasonCase{"KeyLostByAPairedMeter", "org.bluez.Error.Failed", "br-connection-refused",
                   PinAnswer::NotAsked, ConnectFailure::PairingLost, SerialPortRecord::Absent,
                   true},
        Row("PairPageTimeout", "org.bluez.Error.ConnectionAttemptFailed", "Page Timeout",
            ConnectFailure::NotAnswering),
        Row("WrongPin", "org.bluez.Error.AuthenticationFailed", "Authentication Failed",
            ConnectFailure::PairingRefused, PinAnswer::Given),
        Row("Rejected", "org.bluez.Error.AuthenticationRejected", "Authentication Rejected",
            ConnectFailure::PairingRefused),
        Row("CanceledMidPairing", "org.bluez.Error.AuthenticationCanceled",
            "Authentication Canceled", ConnectFailure::PairingInterrupted),
        Row("CanceledAfterAPin", "org.bluez.Error.AuthenticationCanceled",
            "Authentication Canceled", ConnectFailure::PairingInterrupted, PinAnswer::Given),
        Row("AuthenticationTimeout", "org.bluez.Error.AuthenticationTimeout",
            "Authentication Timeout", ConnectFailure::PairingInterrupted),
        Failed("PairingLostDuringServiceDiscovery", "Not paired",
               ConnectFailure::PairingInterrupted),
        Row("PinCancelled", "org.bluez.Error.AuthenticationFailed", "Authentication Failed",
            ConnectFailure::PinCancelled, PinAnswer::Cancelled),
        Row("NobodyToAskForThePin", "org.bluez.Error.AuthenticationFailed", "Authentication Failed",
            ConnectFailure::PinRequired, PinAnswer::NobodyToAsk),
        // StartDiscovery (start_discovery() in src/adapter.c)
        Row("DiscoveryOnAnAdapterOff", "org.bluez.Error.NotReady", "Resource Not Ready",
            ConnectFailure::AdapterOff),
        Row("DiscoveryBusy", "org.bluez.Error.InProgress", "Operation already in progress",
            ConnectFailure::Busy),
        // Nobody answered
        Row("NoReplyInTime", "org.freedesktop.DBus.Error.NoReply",
            "Did not receive a reply. Possible causes include: the remote application did not "
            "send a reply, the message bus security policy blocked the reply, the reply timeout "
            "expired, or the network connection was broken.",
            ConnectFailure::BluetoothSlow),
        Row("TimedOut", "org.freedesktop.DBus.Error.Timeout", "", ConnectFailure::BluetoothSlow),
        Row("BluezNotOnTheBus", "org.freedesktop.DBus.Error.ServiceUnknown", "",
            ConnectFailure::BluetoothMissing),
        Row("BluezLeftTheBus", "org.freedesktop.DBus.Error.NameHasNoOwner", "",
            ConnectFailure::BluetoothMissing),
        Row("BusGone", "org.freedesktop.DBus.Error.Disconnected", "",
            ConnectFailure::BluetoothMissing),
        Row("SomethingElse", "org.bluez.Error.NotSupported", "", ConnectFailure::Unknown)),
    test::RowName());

TEST(BluezSerialPortRecord, UuidIsComparedInAnyCase)
{
    EXPECT_TRUE(HasSerialPort({QStringLiteral("00001101-0000-1000-8000-00805F9B34FB")}));
    EXPECT_TRUE(HasSerialPort({QStringLiteral("0000110a-0000-1000-8000-00805f9b34fb"),
                               QStringLiteral("00001101-0000-1000-8000-00805f9b34fb")}));
    EXPECT_FALSE(HasSerialPort({QStringLiteral("0000110a-0000-1000-8000-00805f9b34fb")}));
    EXPECT_FALSE(HasSerialPort({}));
}

} // namespace
} // namespace mmp
