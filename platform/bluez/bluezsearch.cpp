#include "bluezsearch.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "blueznames.h"
#include "bluezobjects.h"
#include "namewatch.h"

#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <thread>
#include <utility>

namespace mmp {
namespace {

using namespace bluez;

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
            const auto address = AddressOf(*device);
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
            if (const auto address = AddressOf(*device)) {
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

} // namespace

BluezSearch::BluezSearch(QDBusConnection& bus, const BluezTimings& timings)
    : m_bus(bus), m_timings(timings)
{
}

BluezSearch::~BluezSearch() = default;

bool BluezSearch::bind(QThread& thread)
{
    m_names = std::make_unique<NameWatch>();
    m_names->moveToThread(&thread);
    return m_bus.connect(kService, QString(), kObjectManagerInterface, kInterfacesAddedSignal,
                         m_names.get(), SLOT(interfacesAdded(QDBusMessage))) &&
           m_bus.connect(kService, QString(), kPropertiesInterface, kPropertiesChangedSignal,
                         {QString(kDeviceInterface)}, QString(), m_names.get(),
                         SLOT(propertiesChanged(QDBusMessage)));
}

void BluezSearch::unbind()
{
    if (!m_names) {
        return;
    }
    m_bus.disconnect(kService, QString(), kObjectManagerInterface, kInterfacesAddedSignal,
                     m_names.get(), SLOT(interfacesAdded(QDBusMessage)));
    m_bus.disconnect(kService, QString(), kPropertiesInterface, kPropertiesChangedSignal,
                     {QString(kDeviceInterface)}, QString(), m_names.get(),
                     SLOT(propertiesChanged(QDBusMessage)));
}

void BluezSearch::release()
{
    m_names.reset();
}

std::optional<QString> BluezSearch::radioThatFound(BluetoothAddress address) const
{
    const auto foundOn = m_foundOn.find(address);
    if (foundOn == m_foundOn.end()) {
        return std::nullopt;
    }
    return foundOn->second;
}

void BluezSearch::forget(BluetoothAddress address)
{
    m_foundOn.erase(address);
    if (m_lastRemembered == address) {
        m_lastRemembered.reset();
    }
}

void BluezSearch::begin(bool rememberedFirst)
{
    // The paired meter that the last search reported at once did not answer, or this search
    // would not start without rememberedFirst.
    begin(rememberedFirst,
          rememberedFirst ? std::nullopt : std::exchange(m_lastRemembered, std::nullopt));
}

void BluezSearch::begin(bool rememberedFirst, std::optional<BluetoothAddress> passedOver)
{
    if (m_state.active) {
        end();
    }
    m_state = State{};
    m_state.active = true;
    m_state.rememberedFirst = rememberedFirst;
    m_state.passedOver = passedOver;
}

void BluezSearch::end()
{
    for (const QString& radio : m_state.discovering) {
        Call(m_bus, radio, kAdapterInterface, "StopDiscovery");
    }
    m_state = State{};
}

DeviceSearch BluezSearch::findDevice(std::string_view deviceName)
{
    const bool ownSearch = !m_state.active;
    if (ownSearch) {
        begin(false, std::nullopt);
    }
    const DeviceSearch search = round(deviceName);
    if (ownSearch) {
        end();
    }
    return search;
}

DeviceSearch BluezSearch::round(std::string_view deviceName)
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
    if (std::exchange(m_state.firstRound, false) && m_state.rememberedFirst) {
        if (const auto match = FirstNamed(*objects, paths, {name, true, std::nullopt})) {
            return found(*match, true);
        }
    }
    // What BlueZ knows already, and the names that came since the last round.
    const Wanted early{name, false, m_state.passedOver};
    if (const auto match = FirstNamed(*objects, paths, early)) {
        return found(*match, false);
    }
    if (startDiscovery(paths)) {
        if (++m_state.refusedRounds == kRefusalsSaid) {
            qCInfo(lcBluetooth).noquote()
                << "discovery refused by the kernel" << kRefusalsSaid
                << "rounds in a row (the radio is busy); asked again every round";
        }
    } else {
        m_state.refusedRounds = 0;
    }
    search.discoveryRefused = m_state.refusedRounds >= kRefusalsSaid;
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
bool BluezSearch::startDiscovery(const std::vector<QString>& radios)
{
    bool refused = false;
    for (const QString& radio : radios) {
        if (std::find(m_state.discovering.begin(), m_state.discovering.end(), radio) !=
            m_state.discovering.end()) {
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
            m_state.discovering.push_back(radio);
        }
    }
    return refused;
}

DeviceList BluezSearch::findDevices(std::string_view deviceName)
{
    DeviceList list;
    const bool ownSearch = !m_state.active;
    if (ownSearch) {
        begin(false, std::nullopt);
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
        end();
    }
    return list;
}

} // namespace mmp
