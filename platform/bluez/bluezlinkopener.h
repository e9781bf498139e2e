#pragma once
// The link's opening through BlueZ: the device on the radio that found it -> Device1.Pair when
// not paired (our agent asks the PinQuestion) -> RegisterProfile -> Device1.ConnectProfile
// (Serial Port) -> the socket that BlueZ handed to Profile1.NewConnection meanwhile ->
// BluezStream, whose close disconnects and unregisters the profile.
//
// A ConnectProfile refused for want of a profile (NotAvailable of a device whose records hold
// the Serial Port; DoesNotExist of older BlueZ), BlueZ's restart not seen yet, registers again
// and tries once more. Whatever BlueZ set up for an attempt that failed, it lets go of again.

#include "bluezerror.h"
#include "bluezobjects.h"
#include "blueztimings.h"
#include "link/bluetoothaddress.h"
#include "link/connectfailure.h"
#include "stream/linkstream.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <memory>
#include <optional>

namespace mmp {

class BluezPairing;
class BluezSearch;

class BluezLinkOpener
{
public:
    // bus: the stack's connection, whichever it is at the time. The pairing gives the agent
    // and the profile, the search the radio that found each meter.
    BluezLinkOpener(const QDBusConnection& bus, const BluezTimings& timings, BluezPairing& pairing,
                    const BluezSearch& search);
    BluezLinkOpener(const BluezLinkOpener&) = delete;
    BluezLinkOpener& operator=(const BluezLinkOpener&) = delete;

    // The worker's thread. A stream to the device's Serial Port; nullptr when it fails, and
    // then lastFailure() tells why.
    std::unique_ptr<LinkStream> open(BluetoothAddress address);
    ConnectFailure lastFailure() const { return m_failure; }

private:
    // The device object to open the link through; nothing, and m_failure set, when none.
    std::optional<bluez::BluezDevice> linkDevice(BluetoothAddress address);
    // For a ConnectProfile answered NotAvailable: whether the device's records hold the Serial
    // Port all the same (then BlueZ holds no registration for it).
    SerialPortRecord serialPortRecord(const QDBusMessage& answer, const bluez::BluezDevice& device);
    void linkClosed(const QString& device);

    const QDBusConnection& m_bus;
    const BluezTimings& m_timings;
    BluezPairing& m_pairing;
    const BluezSearch& m_search;
    ConnectFailure m_failure = ConnectFailure::None;
};

} // namespace mmp
