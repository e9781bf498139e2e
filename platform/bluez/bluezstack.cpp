#include "bluezstack.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "bluezobjects.h"
#include "bluezstream.h"
#include "pairingagent.h"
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

const char* PinAnswerName(PinAnswer pin)
{
    switch (pin) {
    case PinAnswer::Given:
        return "given";
    case PinAnswer::Cancelled:
        return "cancelled";
    case PinAnswer::NobodyToAsk:
        return "nobody to ask";
    case PinAnswer::TimedOut:
        return "timed out";
    case PinAnswer::Interrupted:
        return "cancelled by BlueZ";
    case PinAnswer::Withdrawn:
        return "withdrawn";
    case PinAnswer::NotAsked:
        break;
    }
    return "not asked";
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
    m_linkWanted = false;
    m_profile = std::make_unique<SerialProfile>();
    m_agent = std::make_unique<PairingAgent>(m_bus, m_timings.agentAnswer,
                                             [this](std::uint64_t serial) { withdraw(serial); });
    // A child of the profile, so that it moves to the profile's thread with it: the owner's
    // changes arrive there, whatever the main and the worker's thread are doing.
    auto* bluezWatch = new QDBusServiceWatcher(
        kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, m_profile.get());
    QObject::connect(bluezWatch, &QDBusServiceWatcher::serviceOwnerChanged, m_profile.get(),
                     [this](const QString&, const QString&, const QString& newOwner) {
                         bluezOwnerChanged(newOwner);
                     });
    m_profile->moveToThread(&m_profileThread);
    m_agent->moveToThread(&m_profileThread);
    m_profileThread.start();
    const bool exported =
        m_bus.registerObject(kProfilePath, m_profile.get(), QDBusConnection::ExportAllSlots) &&
        m_bus.registerObject(kAgentPath, m_agent.get(), QDBusConnection::ExportAllSlots) &&
        m_search.bind(m_profileThread);
    if (!exported) {
        m_bus.unregisterObject(kProfilePath);
        m_bus.unregisterObject(kAgentPath);
        m_search.unbind();
        m_profileThread.quit();
        m_profileThread.wait();
        m_search.release();
        m_agent.reset();
        m_profile.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
        return;
    }
    m_bound = true;
    // Without waiting: the window's start does not wait for BlueZ, and a Pair sent later on
    // this connection reaches BlueZ after it.
    registerAgent();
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
    m_linkWanted = false;
    const int bound = Milliseconds(m_timings.mainThreadCall);
    if (m_profile->registered()) {
        LoggedCall(m_bus, UnregisterProfileCall(kProfilePath), bound);
    }
    if (m_agent->registered()) {
        LoggedCall(m_bus, UnregisterAgentCall(kAgentPath), bound);
    }
    m_search.unbind();
    m_bus.unregisterObject(kProfilePath);
    m_bus.unregisterObject(kAgentPath);
    m_profileThread.quit();
    m_profileThread.wait();
    // Their thread has ended: nothing else can touch them any more.
    m_search.release();
    m_agent.reset();
    m_profile.reset();
    QDBusConnection::disconnectFromBus(m_connectionName);
}

void BluezStack::registerAgent()
{
    // Counted as held from now on, so that unbinding takes it back also before the answer came.
    m_agent->setRegistered(true);
    LoggedCallLater(m_bus, RegisterAgentCall(kAgentPath), m_agent.get(),
                    [agent = m_agent.get()](const QDBusMessage& reply) {
                        // AlreadyExists: BlueZ holds ours already (a second registration raced the
                        // first).
                        if (!Held(reply)) {
                            agent->setRegistered(false);
                        }
                    });
}

void BluezStack::bluezOwnerChanged(const QString& newOwner)
{
    qCDebug(lcBluetooth).noquote()
        << "org.bluez now owned by" << (newOwner.isEmpty() ? QStringLiteral("nobody") : newOwner);
    // Gone, or replaced by another process: either way BlueZ holds nothing of ours any more,
    // and never says so by Release.
    m_profile->forgetRegistration();
    m_agent->setRegistered(false);
    if (newOwner.isEmpty()) {
        return;
    }
    registerAgent();
    if (m_linkWanted) {
        registerProfileAgain();
    }
}

// Should the worker register at the same time, one of the two gets AlreadyExists, which counts
// as held. A link that closed meanwhile wants the registration no more.
void BluezStack::registerProfileAgain()
{
    LoggedCallLater(m_bus, RegisterProfileCall(kProfilePath), m_profile.get(),
                    [this](const QDBusMessage& reply) {
                        if (!Held(reply)) {
                            return;
                        }
                        if (m_linkWanted) {
                            m_profile->setRegistered(true);
                        } else {
                            LoggedCallLater(m_bus, UnregisterProfileCall(kProfilePath),
                                            m_profile.get(), [](const QDBusMessage&) {});
                        }
                    });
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
    bool known = false;
    bool removed = false;
    for (const BluezObject& object : *objects) {
        const auto device = object.interfaces.find(kDeviceInterface);
        if (device == object.interfaces.end() || AddressOf(*device) != address) {
            continue;
        }
        known = true;
        const QDBusMessage reply =
            Call(m_bus, AdapterOf(*device), kAdapterInterface, "RemoveDevice",
                 {QVariant::fromValue(QDBusObjectPath(object.path))});
        removed = removed || ToBluezOutcome(reply) == BluezOutcome::Done;
    }
    m_search.forget(address);
    return removed ? PairingRemoval::Removed
           : known ? PairingRemoval::Failed
                   : PairingRemoval::UnknownDevice;
}

// ---- The link -----------------------------------------------------------------------------

std::unique_ptr<LinkStream> BluezStack::OpenStream(BluetoothAddress address)
{
    m_openFailure = ConnectFailure::BluetoothMissing;
    if (!m_bound) {
        return nullptr;
    }
    const std::optional<Device> device = linkDevice(address);
    if (!device) {
        return nullptr;
    }
    if (m_profile->dropDescriptor(device->path)) {
        // BlueZ connected after an earlier attempt had given up, and holds that link: while
        // it does, ConnectProfile would hand nothing over.
        DisconnectProfile(m_bus, device->path, m_timings.mainThreadCall);
    }

    // BlueZ's questions about this device are ours from now until the open is done.
    m_agent->expect(device->path);
    struct StopExpecting
    {
        PairingAgent& agent;
        ~StopExpecting() { agent.expect({}); }
    } const stopExpecting{*m_agent};
    PinAnswer pin = PinAnswer::NotAsked;

    // Paired through our own agent, so that the PIN is asked of this program's operator; the
    // Serial Port needs an authenticated link, and ConnectProfile alone would ask only the
    // desktop's default agent.
    if (!device->paired) {
        const QDBusMessage paired = callAnswering(
            MethodCall(device->path, kDeviceInterface, "Pair"), m_timings.pair, *device, pin);
        // AlreadyExists: paired meanwhile, by whomever.
        if (!Held(paired)) {
            m_openFailure = ToConnectFailure(paired, pin);
            return nullptr;
        }
        // Paired: how its questions went explains no later failure.
        pin = PinAnswer::NotAsked;
    }

    const QDBusMessage registered = registerProfile();
    if (!Held(registered)) {
        m_openFailure = ToConnectFailure(registered);
        return nullptr;
    }
    const QDBusMessage connect =
        MethodCall(device->path, kDeviceInterface, "ConnectProfile", {QString(kSerialPortUuid)});
    QDBusMessage connected = callAnswering(connect, m_timings.connectProfile, *device, pin);
    SerialPortRecord record = serialPortRecord(connected, *device);
    if (ToConnectFailure(connected, pin, record) == ConnectFailure::RegistrationLost) {
        // BlueZ knows no profile of ours: it restarted and we have not heard of it yet, or it
        // dropped the registration. Registered again (or found registered again by the watch
        // on BlueZ's owner meanwhile), it is worth one more try.
        m_profile->setRegistered(false);
        if (Held(registerProfile())) {
            connected = callAnswering(connect, m_timings.connectProfile, *device, pin);
            record = serialPortRecord(connected, *device);
        }
    }
    const int fd = m_profile->takeDescriptor(device->path);
    if (ToBluezOutcome(connected) == BluezOutcome::Done && fd >= 0) {
        m_openFailure = ConnectFailure::None;
        m_profile->keepOpenLink(device->path, fd);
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
    releaseProfile();
    return nullptr;
}

std::optional<BluezStack::Device> BluezStack::linkDevice(BluetoothAddress address)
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
            return Device{object.path,
                          (name.isValid() ? name : device->value(kAliasProperty)).toString(),
                          address, device->value(kPairedProperty).toBool()};
        }
    }
    // BlueZ no longer knows the device: it forgets one it found by an inquiry a while after
    // the inquiry stopped hearing it.
    m_openFailure = ConnectFailure::NotAnswering;
    return std::nullopt;
}

QDBusMessage BluezStack::callAnswering(const QDBusMessage& call, std::chrono::milliseconds timeout,
                                       const Device& device, PinAnswer& pin)
{
    QElapsedTimer sent;
    sent.start();
    const QDBusPendingCall pending = m_bus.asyncCall(call, Milliseconds(timeout));
    m_agent->watch(pending);
    while (const auto question = m_agent->waitForQuestion(pending)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            question->deadline - std::chrono::steady_clock::now());
        const PairingQuestion asked{question->kind,
                                    device.name.toStdString(),
                                    device.address,
                                    question->shown.toStdString(),
                                    question->kind == PairingAsk::Display
                                        ? std::chrono::milliseconds(0)
                                        : std::max(left, std::chrono::milliseconds(0)),
                                    question->serial};
        std::optional<std::string> given;
        bool nobody = true;
        {
            std::unique_lock lock(m_askingMutex);
            m_asking = m_question;
        }
        if (m_question != nullptr) {
            given = m_question->Ask(asked);
            nobody = m_question->nobodyToAsk();
        }
        {
            std::unique_lock lock(m_askingMutex);
            m_asking = nullptr;
        }
        switch (m_agent->answer(*question, given)) {
        case PairingAgent::Fate::Answered:
            pin = given ? PinAnswer::Given : nobody ? PinAnswer::NobodyToAsk : PinAnswer::Cancelled;
            // The operator wants a pairing stopped whose passkey or PIN was shown to be typed
            // on the meter: BlueZ asks nothing more that could be refused.
            if (!given && question->kind == PairingAsk::Display) {
                Call(m_bus, device.path, kDeviceInterface, "CancelPairing");
            }
            break;
        case PairingAgent::Fate::AnsweredLate:
        case PairingAgent::Fate::TimedOut:
            pin = PinAnswer::TimedOut;
            break;
        case PairingAgent::Fate::Cancelled:
            pin = PinAnswer::Interrupted;
            break;
        case PairingAgent::Fate::Ended:
            pin = PinAnswer::Withdrawn;
            break;
        }
        qCDebug(lcBluetooth).noquote() << "PIN for" << device.path << PinAnswerName(pin);
    }
    const QDBusMessage reply = pending.reply();
    LogCall(call, reply, sent);
    return reply;
}

SerialPortRecord BluezStack::serialPortRecord(const QDBusMessage& answer, const Device& device)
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

void BluezStack::withdraw(std::uint64_t serial)
{
    const std::lock_guard lock(m_askingMutex);
    if (m_asking != nullptr) {
        m_asking->Withdraw(serial);
    }
}

QDBusMessage BluezStack::registerProfile()
{
    const QDBusMessage reply = LoggedCall(m_bus, RegisterProfileCall(kProfilePath));
    if (Held(reply)) {
        m_profile->setRegistered(true);
        m_linkWanted = true;
    }
    return reply;
}

void BluezStack::releaseProfile()
{
    m_linkWanted = false;
    if (m_profile->registered()) {
        m_profile->setRegistered(false);
        LoggedCall(m_bus, UnregisterProfileCall(kProfilePath),
                   Milliseconds(m_timings.mainThreadCall));
    }
}

void BluezStack::linkClosed(const QString& device)
{
    if (!m_bound) {
        return; // BlueZ let go of everything with our connection
    }
    m_profile->forgetOpenLink(device);
    DisconnectProfile(m_bus, device, m_timings.mainThreadCall);
    releaseProfile();
}

} // namespace mmp
