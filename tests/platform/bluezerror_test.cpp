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
    const ConnectFailure failure = ToConnectFailure(reply, GetParam().pin, GetParam().pairedBefore);
    EXPECT_EQ(failure, GetParam().failure) << ConnectFailureName(failure);
}

ReasonCase Row(std::string name, const char* error, const char* message, ConnectFailure failure,
               PinAnswer pin = PinAnswer::NotAsked)
{
    return {std::move(name), QString::fromLatin1(error), QString::fromLatin1(message), pin,
            failure};
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, BluezReason,
    testing::Values(
        Row("Reply", "", "", ConnectFailure::None),
        Row("ReplyAfterAPin", "", "", ConnectFailure::None, PinAnswer::Given),
        // RegisterProfile (register_profile() in src/profile.c)
        Row("UuidHeldByAnotherClient", "org.bluez.Error.NotPermitted", "UUID already registered",
            ConnectFailure::ProfileHeld),
        // ConnectProfile (connect_profiles(), btd_error_bredr_conn_from_errno() in src/device.c)
        Row("NoSerialPortRecord", "org.bluez.Error.NotAvailable",
            "br-connection-profile-unavailable", ConnectFailure::NoSerialPort),
        Row("AdapterNotPowered", "org.bluez.Error.NotReady", "br-connection-adapter-not-powered",
            ConnectFailure::AdapterOff),
        Row("ConnectionBusy", "org.bluez.Error.InProgress", "br-connection-busy",
            ConnectFailure::Busy),
        Row("PageTimeout", "org.bluez.Error.Failed", "br-connection-page-timeout",
            ConnectFailure::NotAnswering),
        Row("ConnectionTimeout", "org.bluez.Error.Failed", "br-connection-timeout",
            ConnectFailure::NotAnswering),
        Row("HostDown", "org.bluez.Error.Failed", "Host is down", ConnectFailure::NotAnswering),
        Row("ProfileDropped", "org.bluez.Error.DoesNotExist", "Does Not Exist",
            ConnectFailure::RegistrationLost),
        Row("AuthenticationOfAnUnpairedMeter", "org.bluez.Error.Failed", "br-connection-unknown",
            ConnectFailure::Unknown),
        Row("NewConnectionRefused", "org.bluez.Error.Failed", "br-connection-refused",
            ConnectFailure::Unknown),
        // ConnectProfile of a paired meter that lost its link key: "PIN or Key Missing" fails
        // the RFCOMM channel with ECONNREFUSED (ext_connect() in src/profile.c)
        ReasonCase{"KeyLostByAPairedMeter", "org.bluez.Error.Failed", "br-connection-refused",
                   PinAnswer::NotAsked, ConnectFailure::PairingLost, true},
        // Pair (new_authentication_return() in src/device.c)
        Row("PairPageTimeout", "org.bluez.Error.ConnectionAttemptFailed", "Page Timeout",
            ConnectFailure::NotAnswering),
        Row("WrongPin", "org.bluez.Error.AuthenticationFailed", "Authentication Failed",
            ConnectFailure::PairingRefused, PinAnswer::Given),
        Row("Rejected", "org.bluez.Error.AuthenticationRejected", "Authentication Rejected",
            ConnectFailure::PairingRefused),
        Row("CanceledByTheMeter", "org.bluez.Error.AuthenticationCanceled",
            "Authentication Canceled", ConnectFailure::PairingRefused),
        Row("AuthenticationTimeout", "org.bluez.Error.AuthenticationTimeout",
            "Authentication Timeout", ConnectFailure::PairingRefused),
        Row("PinCancelled", "org.bluez.Error.AuthenticationFailed", "Authentication Failed",
            ConnectFailure::PinCancelled, PinAnswer::Cancelled),
        Row("NobodyToAskForThePin", "org.bluez.Error.AuthenticationFailed", "Authentication Failed",
            ConnectFailure::PinRequired, PinAnswer::NobodyToAsk),
        // Nobody answered
        Row("NoReply", "org.freedesktop.DBus.Error.NoReply", "", ConnectFailure::BluetoothMissing),
        Row("BluezNotOnTheBus", "org.freedesktop.DBus.Error.ServiceUnknown", "",
            ConnectFailure::BluetoothMissing),
        Row("SomethingElse", "org.bluez.Error.InvalidArguments", "", ConnectFailure::Unknown)),
    test::RowName());

} // namespace
} // namespace mmp
