#include "bluezstack.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "bluezobjects.h"
#include "bluezstream.h"
#include "namewatch.h"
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

QDBusMessage Call(const QDBusConnection& bus, const QString& path, QLatin1StringView interface,
                  const char* method, const QVariantList& arguments = {}, int timeoutMs = -1)
{
    return LoggedCall(bus, MethodCall(path, interface, method, arguments), timeoutMs);
}

int Milliseconds(std::chrono::milliseconds duration)
{
    return static_cast<int>(duration.count());
}

std::optional<BluezObjects> ManagedObjects(const QDBusConnection& bus)
{
    return ParseManagedObjects(
        Call(bus, QStringLiteral("/"), kObjectManagerInterface, "GetManagedObjects"));
}

struct Radio
{
    QString path;
    bool discoverable = false;
};

std::vector<Radio> PoweredRadios(const BluezObjects& objects)
{
    std::vector<Radio> radios;
    for (const BluezObject& object : objects) {
        const auto adapter = object.interfaces.find(kAdapterInterface);
        if (adapter != object.interfaces.end() && adapter->value(kPoweredProperty).toBool()) {
            radios.push_back({object.path, adapter->value(kDiscoverableProperty).toBool()});
        }
    }
    return radios;
}

std::vector<QString> Paths(const std::vector<Radio>& radios)
{
    std::vector<QString> paths;
    for (const Radio& radio : radios) {
        paths.push_back(radio.path);
    }
    return paths;
}

std::optional<BluetoothAddress> ParseAddress(const QVariant& text)
{
    return BluetoothAddress::Parse(text.toString().toStdString());
}

QString AdapterOf(const QVariantMap& device)
{
    return device.value(kAdapterProperty).value<QDBusObjectPath>().path();
}

// A device of the name, seen through one radio.
struct Match
{
    BluetoothAddress address;
    QString radio;
    QString path;
};

struct Wanted
{
    QByteArrayView name;
    bool pairedOnly = false;
    std::optional<BluetoothAddress> passOver;
};

// Every device of the wanted name on these radios: radio by radio in BlueZ's order, each
// radio's devices in BlueZ's order.
std::vector<Match> Named(const BluezObjects& objects, const std::vector<QString>& radios,
                         const Wanted& wanted)
{
    std::vector<Match> matches;
    for (const QString& radio : radios) {
        for (const BluezObject& object : objects) {
            const auto device = object.interfaces.find(kDeviceInterface);
            if (device == object.interfaces.end() || AdapterOf(*device) != radio) {
                continue;
            }
            // Name is what the meter calls itself; Alias may be renamed by the user. A device
            // that never told its name does not match.
            const QVariant name = device->value(kNameProperty);
            if (!name.isValid() || name.toString().toUtf8() != wanted.name) {
                continue;
            }
            if (wanted.pairedOnly && !device->value(kPairedProperty).toBool()) {
                continue;
            }
            const auto address = ParseAddress(device->value(kAddressProperty));
            if (address && address != wanted.passOver) {
                matches.push_back({*address, radio, object.path});
            }
        }
    }
    return matches;
}

// The devices on these radios that have not told their name (BlueZ leaves Name out until a name
// request or the extended inquiry response gave it): the meter may be one whose name request
// failed, which bluetoothd makes again only after RemoteNameRequestRetryDelay.
std::vector<Match> Nameless(const BluezObjects& objects, const std::vector<QString>& radios)
{
    std::vector<Match> nameless;
    for (const QString& radio : radios) {
        for (const BluezObject& object : objects) {
            const auto device = object.interfaces.find(kDeviceInterface);
            if (device == object.interfaces.end() || AdapterOf(*device) != radio ||
                device->value(kNameProperty).isValid()) {
                continue;
            }
            if (const auto address = ParseAddress(device->value(kAddressProperty))) {
                nameless.push_back({*address, radio, object.path});
            }
        }
    }
    return nameless;
}

FoundDevice Found(const Match& match)
{
    return {match.address, match.radio.section(QLatin1Char('/'), -1).toStdString()};
}

std::optional<Match> FirstNamed(const BluezObjects& objects, const std::vector<QString>& radios,
                                const Wanted& wanted)
{
    std::vector<Match> matches = Named(objects, radios, wanted);
    if (matches.empty()) {
        return std::nullopt;
    }
    return matches.front();
}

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

// Adapter1.Discovering: whether the radio's discovery runs (bluetoothd keeps it true also in
// the pauses between the kernel's inquiries).
bool Discovering(const QDBusConnection& bus, const QString& radio)
{
    const QDBusReply<QDBusVariant> discovering =
        Call(bus, radio, kPropertiesInterface, "Get",
             {QString(kAdapterInterface), QString(kDiscoveringProperty)});
    return discovering.isValid() && discovering.value().variant().toBool();
}

// After this many rounds in a row of refused discovery, the search says so.
constexpr int kRefusalsSaid = 3;

bool Held(const QDBusMessage& reply)
{
    const BluezOutcome outcome = ToBluezOutcome(reply);
    return outcome == BluezOutcome::Done || outcome == BluezOutcome::AlreadyDone;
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
    m_names = std::make_unique<NameWatch>();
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
    m_names->moveToThread(&m_profileThread);
    m_profileThread.start();
    const bool exported =
        m_bus.registerObject(kProfilePath, m_profile.get(), QDBusConnection::ExportAllSlots) &&
        m_bus.registerObject(kAgentPath, m_agent.get(), QDBusConnection::ExportAllSlots) &&
        m_bus.connect(kService, QString(), kObjectManagerInterface, kInterfacesAddedSignal,
                      m_names.get(), SLOT(interfacesAdded(QDBusMessage))) &&
        m_bus.connect(kService, QString(), kPropertiesInterface, kPropertiesChangedSignal,
                      {QString(kDeviceInterface)}, QString(), m_names.get(),
                      SLOT(propertiesChanged(QDBusMessage)));
    if (!exported) {
        m_bus.unregisterObject(kProfilePath);
        m_bus.unregisterObject(kAgentPath);
        m_profileThread.quit();
        m_profileThread.wait();
        m_names.reset();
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
    if (m_search.active) {
        EndSearch();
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
    m_bus.disconnect(kService, QString(), kObjectManagerInterface, kInterfacesAddedSignal,
                     m_names.get(), SLOT(interfacesAdded(QDBusMessage)));
    m_bus.disconnect(kService, QString(), kPropertiesInterface, kPropertiesChangedSignal,
                     {QString(kDeviceInterface)}, QString(), m_names.get(),
                     SLOT(propertiesChanged(QDBusMessage)));
    m_bus.unregisterObject(kProfilePath);
    m_bus.unregisterObject(kAgentPath);
    m_profileThread.quit();
    m_profileThread.wait();
    // Their thread has ended: nothing else can touch them any more.
    m_names.reset();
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
    // The paired meter that the last search reported at once did not answer, or this search
    // would not start without rememberedFirst.
    beginSearch(rememberedFirst,
                rememberedFirst ? std::nullopt : std::exchange(m_lastRemembered, std::nullopt));
}

void BluezStack::beginSearch(bool rememberedFirst, std::optional<BluetoothAddress> passedOver)
{
    if (m_search.active) {
        EndSearch();
    }
    m_search = Search{};
    m_search.active = true;
    m_search.rememberedFirst = rememberedFirst;
    m_search.passedOver = passedOver;
}

void BluezStack::EndSearch()
{
    if (m_bound) {
        for (const QString& radio : m_search.discovering) {
            Call(m_bus, radio, kAdapterInterface, "StopDiscovery");
        }
    }
    m_search = Search{};
}

DeviceSearch BluezStack::FindDevice(std::string_view deviceName)
{
    if (!m_bound) {
        return {};
    }
    const bool ownSearch = !m_search.active;
    if (ownSearch) {
        beginSearch(false, std::nullopt);
    }
    const DeviceSearch search = searchRound(deviceName);
    if (ownSearch) {
        EndSearch();
    }
    return search;
}

DeviceSearch BluezStack::searchRound(std::string_view deviceName)
{
    DeviceSearch search;
    const auto objects = ManagedObjects(m_bus);
    if (!objects) {
        return search;
    }
    const std::vector<Radio> radios = PoweredRadios(*objects);
    if (std::none_of(radios.begin(), radios.end(),
                     [](const Radio& radio) { return radio.discoverable; })) {
        for (const Radio& radio : radios) {
            Call(m_bus, radio.path, kPropertiesInterface, "Set",
                 {QString(kAdapterInterface), QString(kDiscoverableProperty),
                  QVariant::fromValue(QDBusVariant(true))});
        }
    }
    if (radios.empty()) {
        return search;
    }
    search.radioFound = true;
    const std::vector<QString> paths = Paths(radios);
    const auto roundEnd = std::chrono::steady_clock::now() + m_timings.inquiry;

    const QByteArray name(deviceName.data(), static_cast<qsizetype>(deviceName.size()));
    // Watched from before the first look, so that no name slips through between the looks.
    m_names->watchFor(name);
    struct StopWatching
    {
        NameWatch& names;
        ~StopWatching() { names.watchFor({}); }
    } const stopWatching{*m_names};

    const auto found = [&](const Match& match, bool remembered) {
        search.found = true;
        search.address = match.address;
        search.remembered = remembered;
        search.radio = match.radio.section(QLatin1Char('/'), -1).toStdString();
        m_foundOn[match.address] = match.radio;
        if (remembered) {
            m_lastRemembered = match.address;
        }
        return search;
    };
    // A meter paired before is tried at once, without waiting for an inquiry.
    if (std::exchange(m_search.firstRound, false) && m_search.rememberedFirst) {
        if (const auto match = FirstNamed(*objects, paths, {name, true, std::nullopt})) {
            return found(*match, true);
        }
    }
    // What BlueZ knows already, and the names that came since the last round.
    const Wanted early{name, false, m_search.passedOver};
    if (const auto match = FirstNamed(*objects, paths, early)) {
        return found(*match, false);
    }
    if (startDiscovery(paths)) {
        if (++m_search.refusedRounds == kRefusalsSaid) {
            qCInfo(lcBluetooth).noquote()
                << "discovery refused by the kernel" << kRefusalsSaid
                << "rounds in a row (the radio is busy); asked again every round";
        }
    } else {
        m_search.refusedRounds = 0;
    }
    search.discoveryRefused = m_search.refusedRounds >= kRefusalsSaid;
    while (m_names->waitForArrival(roundEnd)) {
        const auto now = ManagedObjects(m_bus);
        if (!now) {
            return search;
        }
        if (const auto match = FirstNamed(*now, paths, early)) {
            return found(*match, false);
        }
    }
    // The round's end: every device of the name, also a paired one passed over before.
    const auto last = ManagedObjects(m_bus);
    if (last) {
        if (const auto match = FirstNamed(*last, paths, {name, false, std::nullopt})) {
            return found(*match, false);
        }
        search.nameless = Nameless(*last, paths).size();
    }
    return search;
}

// Once per radio for the whole search. A radio that refused stays to be asked again next round;
// the round's time passes all the same (otherwise the worker would ask again after its short
// pause, dozens of times a second, and a meter that is just being switched on would get no more
// time to answer either).
bool BluezStack::startDiscovery(const std::vector<QString>& radios)
{
    bool refused = false;
    for (const QString& radio : radios) {
        if (std::find(m_search.discovering.begin(), m_search.discovering.end(), radio) !=
            m_search.discovering.end()) {
            continue;
        }
        // Classic devices only: the meter speaks BR/EDR. A failing call here leaves the radio's
        // known devices (those BlueZ remembers) still to be compared.
        Call(m_bus, radio, kAdapterInterface, "SetDiscoveryFilter",
             {QVariantMap{{QStringLiteral("Transport"), QStringLiteral("bredr")}}});
        const BluezOutcome started =
            ToBluezOutcome(Call(m_bus, radio, kAdapterInterface, "StartDiscovery"));
        // InProgress: this client's discovery runs already (start_discovery() in src/adapter.c),
        // or the kernel refused to start one (start_discovery_complete(): btd_error_busy(), the
        // client forgotten). Only in the first case does the radio discover.
        if (started == BluezOutcome::InProgress && !Discovering(m_bus, radio)) {
            refused = true;
            continue;
        }
        if (started == BluezOutcome::Done || started == BluezOutcome::InProgress) {
            m_search.discovering.push_back(radio);
        }
    }
    return refused;
}

DeviceList BluezStack::FindDevices(std::string_view deviceName)
{
    DeviceList list;
    if (!m_bound) {
        return list;
    }
    const bool ownSearch = !m_search.active;
    if (ownSearch) {
        beginSearch(false, std::nullopt);
    }
    const auto objects = ManagedObjects(m_bus);
    const std::vector<QString> radios =
        objects ? Paths(PoweredRadios(*objects)) : std::vector<QString>{};
    if (!radios.empty()) {
        list.radioFound = true;
        startDiscovery(radios);
        std::this_thread::sleep_for(m_timings.inquiry);
        const QByteArray name(deviceName.data(), static_cast<qsizetype>(deviceName.size()));
        if (const auto last = ManagedObjects(m_bus)) {
            for (const Match& match : Named(*last, radios, {name, false, std::nullopt})) {
                list.devices.push_back(Found(match));
                m_foundOn.try_emplace(match.address, match.radio);
            }
            for (const Match& match : Nameless(*last, radios)) {
                list.nameless.push_back(Found(match));
                m_foundOn.try_emplace(match.address, match.radio);
            }
        }
    }
    if (ownSearch) {
        EndSearch();
    }
    return list;
}

// ---- Pairings ------------------------------------------------------------------------------

// Adapter1.RemoveDevice of every radio's device of the address: BlueZ forgets the device with
// its link key (remove_device() in src/adapter.c), and its next inquiry finds it as a new one.
// Never Device1.CancelPairing: without a pairing under way, bluetoothd has the kernel drop the
// key and goes on saying Paired.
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
        if (device == object.interfaces.end() ||
            ParseAddress(device->value(kAddressProperty)) != address) {
            continue;
        }
        known = true;
        const QDBusMessage reply =
            Call(m_bus, AdapterOf(*device), kAdapterInterface, "RemoveDevice",
                 {QVariant::fromValue(QDBusObjectPath(object.path))});
        removed = removed || ToBluezOutcome(reply) == BluezOutcome::Done;
    }
    m_foundOn.erase(address);
    if (m_lastRemembered == address) {
        m_lastRemembered.reset();
    }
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
    const auto foundOn = m_foundOn.find(address);
    if (foundOn != m_foundOn.end()) {
        order.push_back(foundOn->second);
    }
    for (const Radio& radio : radios) {
        order.push_back(radio.path);
    }
    for (const QString& radio : order) {
        for (const BluezObject& object : *objects) {
            const auto device = object.interfaces.find(kDeviceInterface);
            if (device == object.interfaces.end() || AdapterOf(*device) != radio ||
                ParseAddress(device->value(kAddressProperty)) != address ||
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
