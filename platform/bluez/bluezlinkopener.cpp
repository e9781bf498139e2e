#include "bluezlinkopener.h"

#include "blueznames.h"
#include "bluezpairing.h"
#include "bluezsearch.h"
#include "bluezstream.h"
#include "serialprofile.h"

#include <QDBusReply>
#include <QDBusVariant>
#include <algorithm>
#include <unistd.h>
#include <vector>

namespace mmp {
namespace {

using namespace bluez;

// Device1.DisconnectProfile of the Serial Port profile; errors are of no interest, and neither
// is an answer later than timeout.
void DisconnectProfile(const QDBusConnection& bus, const QString& device,
                       std::chrono::milliseconds timeout)
{
    Call(bus, device, kDeviceInterface, "DisconnectProfile", {QString(kSerialPortUuid)},
         Milliseconds(timeout));
}

} // namespace

BluezLinkOpener::BluezLinkOpener(const QDBusConnection& bus, const BluezTimings& timings,
                                 BluezPairing& pairing, const BluezSearch& search)
    : m_bus(bus), m_timings(timings), m_pairing(pairing), m_search(search)
{
}

std::unique_ptr<LinkStream> BluezLinkOpener::open(BluetoothAddress address)
{
    m_failure = ConnectFailure::BluetoothMissing;
    if (!m_pairing.bound()) {
        return nullptr;
    }
    const std::optional<BluezDevice> device = linkDevice(address);
    if (!device) {
        return nullptr;
    }
    if (m_pairing.profile().dropDescriptor(device->path)) {
        // BlueZ connected after an earlier attempt had given up, and holds that link: while
        // it does, ConnectProfile would hand nothing over.
        DisconnectProfile(m_bus, device->path, m_timings.mainThreadCall);
    }

    // BlueZ's questions about this device are ours from now until the open is done.
    m_pairing.expect(device->path);
    struct StopExpecting
    {
        BluezPairing& pairing;
        ~StopExpecting() { pairing.expect({}); }
    } const stopExpecting{m_pairing};
    PinAnswer pin = PinAnswer::NotAsked;

    if (!device->paired) {
        const QDBusMessage paired = m_pairing.pair(*device, pin);
        // AlreadyExists: paired meanwhile, by whomever.
        if (!Held(paired)) {
            m_failure = ToConnectFailure(paired, pin);
            return nullptr;
        }
        // Paired: how its questions went explains no later failure.
        pin = PinAnswer::NotAsked;
    }

    const QDBusMessage registered = m_pairing.registerProfile();
    if (!Held(registered)) {
        m_failure = ToConnectFailure(registered);
        return nullptr;
    }
    const QDBusMessage connect =
        MethodCall(device->path, kDeviceInterface, "ConnectProfile", {QString(kSerialPortUuid)});
    QDBusMessage connected =
        m_pairing.callAnswering(connect, m_timings.connectProfile, *device, pin);
    SerialPortRecord record = serialPortRecord(connected, *device);
    if (ToConnectFailure(connected, pin, record) == ConnectFailure::RegistrationLost) {
        // BlueZ knows no profile of ours: it restarted and we have not heard of it yet, or it
        // dropped the registration. Registered again (or found registered again by the watch
        // on BlueZ's owner meanwhile), it is worth one more try.
        m_pairing.profile().setRegistered(false);
        if (Held(m_pairing.registerProfile())) {
            connected = m_pairing.callAnswering(connect, m_timings.connectProfile, *device, pin);
            record = serialPortRecord(connected, *device);
        }
    }
    const int fd = m_pairing.profile().takeDescriptor(device->path);
    if (ToBluezOutcome(connected) == BluezOutcome::Done && fd >= 0) {
        m_failure = ConnectFailure::None;
        m_pairing.profile().keepOpenLink(device->path, fd);
        return std::make_unique<BluezStream>(fd, [this, path = device->path] { linkClosed(path); });
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // Answered without a socket (BlueZ held a link it had not handed over): no reason to give.
    m_failure = ToConnectFailure(connected, pin, record, device->paired);
    if (m_failure == ConnectFailure::None) {
        m_failure = ConnectFailure::Unknown;
    }
    // Whatever BlueZ set up for an attempt that failed, timed out or handed nothing over, it
    // lets go of again: the next attempt must get a socket of its own.
    DisconnectProfile(m_bus, device->path, m_timings.mainThreadCall);
    m_pairing.releaseProfile();
    return nullptr;
}

std::optional<BluezDevice> BluezLinkOpener::linkDevice(BluetoothAddress address)
{
    const auto objects = ManagedObjects(m_bus);
    if (!objects) {
        m_failure = ConnectFailure::BluetoothMissing;
        return std::nullopt;
    }
    const std::vector<Radio> radios = PoweredRadios(*objects);
    if (radios.empty()) {
        m_failure = ConnectFailure::AdapterOff;
        return std::nullopt;
    }
    // The radio that found the meter first: another radio may hold an object of the same
    // address that it knows only from before, or not hear the meter at all.
    std::vector<QString> order;
    if (const auto foundOn = m_search.radioThatFound(address)) {
        order.push_back(*foundOn);
    }
    for (const Radio& radio : radios) {
        order.push_back(radio.path);
    }
    for (const QString& radio : order) {
        for (const BluezObject& object : *objects) {
            const auto device = object.interfaces.find(kDeviceInterface);
            if (device == object.interfaces.end() || AdapterOf(*device) != radio ||
                AddressOf(*device) != address ||
                std::none_of(radios.begin(), radios.end(),
                             [&](const Radio& powered) { return powered.path == radio; })) {
                continue;
            }
            const QVariant name = device->value(kNameProperty);
            return BluezDevice{object.path,
                               (name.isValid() ? name : device->value(kAliasProperty)).toString(),
                               address, device->value(kPairedProperty).toBool()};
        }
    }
    // BlueZ no longer knows the device: it forgets one it found by an inquiry a while after
    // the inquiry stopped hearing it.
    m_failure = ConnectFailure::NotAnswering;
    return std::nullopt;
}

SerialPortRecord BluezLinkOpener::serialPortRecord(const QDBusMessage& answer,
                                                   const BluezDevice& device)
{
    if (answer.type() != QDBusMessage::ErrorMessage || answer.errorName() != kErrorNotAvailable) {
        return SerialPortRecord::Absent;
    }
    // The records as the service discovery of this ConnectProfile left them.
    const QDBusReply<QDBusVariant> uuids =
        Call(m_bus, device.path, kPropertiesInterface, "Get",
             {QString(kDeviceInterface), QString(kUuidsProperty)},
             Milliseconds(m_timings.mainThreadCall));
    return uuids.isValid() && HasSerialPort(uuids.value().variant().toStringList())
               ? SerialPortRecord::Present
               : SerialPortRecord::Absent;
}

void BluezLinkOpener::linkClosed(const QString& device)
{
    if (!m_pairing.bound()) {
        return; // BlueZ let go of everything with our connection
    }
    m_pairing.profile().forgetOpenLink(device);
    DisconnectProfile(m_bus, device, m_timings.mainThreadCall);
    m_pairing.releaseProfile();
}

} // namespace mmp
