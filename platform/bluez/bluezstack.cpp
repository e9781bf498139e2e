#include "bluezstack.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "bluezobjects.h"
#include "bluezstream.h"
#include "serialprofile.h"

#include <QAtomicInt>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QVariantMap>
#include <algorithm>
#include <functional>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mmp {
namespace {

using namespace bluez;

// BlueZ answers at once when org.bluez is running, and starts it on the first call when it is
// only activatable.
bool BluezOnBus(const QDBusConnection& bus, std::chrono::milliseconds timeout)
{
    QDBusConnectionInterface* daemon = bus.interface();
    if (daemon == nullptr) {
        return false;
    }
    // Shared by every call to the bus daemon through it, also those of the profile.
    daemon->setTimeout(Milliseconds(timeout));
    const auto daemonCall = [&](const char* method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            daemon->service(), daemon->path(), daemon->interface(), QLatin1StringView(method));
        call.setArguments(arguments);
        return LoggedCall(bus, call, Milliseconds(timeout));
    };
    const QDBusReply<bool> running = daemonCall("NameHasOwner", {QString(kService)});
    if (running.isValid() && running.value()) {
        return true;
    }
    const QDBusReply<QStringList> activatable = daemonCall("ListActivatableNames");
    return activatable.isValid() && activatable.value().contains(kService);
}

// Device1.DisconnectProfile of the Serial Port profile; errors are of no interest, and neither
// is an answer later than timeout.
void DisconnectProfile(const QDBusConnection& bus, const QString& device,
                       std::chrono::milliseconds timeout)
{
    Call(bus, device, kDeviceInterface, "DisconnectProfile", {QString(kSerialPortUuid)},
         Milliseconds(timeout));
}

QString NextConnectionName()
{
    static QAtomicInt count;
    return QStringLiteral("mmp-bluez-%1").arg(count.fetchAndAddRelaxed(1));
}

} // namespace

BluezStack::BluezStack(BluezTimings timings)
    : m_timings(timings), m_connectionName(NextConnectionName()), m_bus(m_connectionName)
{
    m_profileThread.setObjectName(QStringLiteral("SerialProfile"));
}

BluezStack::~BluezStack()
{
    UnbindBluetoothFunctions();
}

// ---- Binding ------------------------------------------------------------------------------

void BluezStack::BindBluetoothFunctions()
{
    if (m_bound) {
        return;
    }
    // A connection of our own rather than QDBusConnection::systemBus(): libdbus reads the
    // system bus address only once per process, and each binding must follow the present one.
    m_bus = QDBusConnection::connectToBus(SystemBusAddress(), m_connectionName);
    if (!m_bus.isConnected() || !BluezOnBus(m_bus, m_timings.mainThreadCall)) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        return;
    }
    m_profileThread.start();
    if (!m_pairing.bind(m_profileThread) || !m_search.bind(m_profileThread)) {
        m_pairing.unbind();
        m_search.unbind();
        m_profileThread.quit();
        m_profileThread.wait();
        m_search.release();
        m_pairing.release();
        QDBusConnection::disconnectFromBus(m_connectionName);
        return;
    }
    m_bound = true;
    // Without waiting: the window's start does not wait for BlueZ, and a Pair sent later on
    // this connection reaches BlueZ after it.
    m_pairing.registerAgent();
}

void BluezStack::UnbindBluetoothFunctions()
{
    if (!m_bound) {
        return;
    }
    if (m_search.active()) {
        m_search.end();
    }
    m_bound = false;
    m_pairing.unbind();
    m_search.unbind();
    m_profileThread.quit();
    m_profileThread.wait();
    // Their thread has ended: nothing else can touch them any more.
    m_search.release();
    m_pairing.release();
    QDBusConnection::disconnectFromBus(m_connectionName);
}

// ---- The search ---------------------------------------------------------------------------

void BluezStack::BeginSearch(bool rememberedFirst)
{
    m_search.begin(rememberedFirst);
}

void BluezStack::EndSearch()
{
    m_search.end();
}

DeviceSearch BluezStack::FindDevice(std::string_view deviceName)
{
    if (!m_bound) {
        return {};
    }
    return m_search.findDevice(deviceName);
}

DeviceList BluezStack::FindDevices(std::string_view deviceName)
{
    if (!m_bound) {
        return {};
    }
    return m_search.findDevices(deviceName);
}

// ---- Pairings ------------------------------------------------------------------------------

PairingRemoval BluezStack::RemovePairing(BluetoothAddress address)
{
    if (!m_bound) {
        return PairingRemoval::Failed;
    }
    const auto objects = ManagedObjects(m_bus);
    if (!objects) {
        return PairingRemoval::Failed;
    }
    const PairingRemoval removal = m_pairing.removePairing(*objects, address);
    m_search.forget(address);
    return removal;
}

// ---- The link -----------------------------------------------------------------------------

std::unique_ptr<LinkStream> BluezStack::OpenStream(BluetoothAddress address)
{
    m_openFailure = ConnectFailure::BluetoothMissing;
    if (!m_bound) {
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
            m_openFailure = ToConnectFailure(paired, pin);
            return nullptr;
        }
        // Paired: how its questions went explains no later failure.
        pin = PinAnswer::NotAsked;
    }

    const QDBusMessage registered = m_pairing.registerProfile();
    if (!Held(registered)) {
        m_openFailure = ToConnectFailure(registered);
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
        m_openFailure = ConnectFailure::None;
        m_pairing.profile().keepOpenLink(device->path, fd);
        return std::make_unique<BluezStream>(fd, [this, path = device->path] { linkClosed(path); });
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // Answered without a socket (BlueZ held a link it had not handed over): no reason to give.
    m_openFailure = ToConnectFailure(connected, pin, record, device->paired);
    if (m_openFailure == ConnectFailure::None) {
        m_openFailure = ConnectFailure::Unknown;
    }
    // Whatever BlueZ set up for an attempt that failed, timed out or handed nothing over, it
    // lets go of again: the next attempt must get a socket of its own.
    DisconnectProfile(m_bus, device->path, m_timings.mainThreadCall);
    m_pairing.releaseProfile();
    return nullptr;
}

std::optional<BluezDevice> BluezStack::linkDevice(BluetoothAddress address)
{
    const auto objects = ManagedObjects(m_bus);
    if (!objects) {
        m_openFailure = ConnectFailure::BluetoothMissing;
        return std::nullopt;
    }
    const std::vector<Radio> radios = PoweredRadios(*objects);
    if (radios.empty()) {
        m_openFailure = ConnectFailure::AdapterOff;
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
    m_openFailure = ConnectFailure::NotAnswering;
    return std::nullopt;
}

SerialPortRecord BluezStack::serialPortRecord(const QDBusMessage& answer, const BluezDevice& device)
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

void BluezStack::linkClosed(const QString& device)
{
    if (!m_bound) {
        return; // BlueZ let go of everything with our connection
    }
    m_pairing.profile().forgetOpenLink(device);
    DisconnectProfile(m_bus, device, m_timings.mainThreadCall);
    m_pairing.releaseProfile();
}

} // namespace mmp
