#include "bluezstack.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "bluezstream.h"
#include "serialprofile.h"

#include <QAtomicInt>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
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
#include <vector>

namespace mmp {
namespace {

constexpr QLatin1StringView kObjectManagerInterface{"org.freedesktop.DBus.ObjectManager"};
constexpr QLatin1StringView kPropertiesInterface{"org.freedesktop.DBus.Properties"};
constexpr QLatin1StringView kProfileManagerInterface{"org.bluez.ProfileManager1"};
constexpr QLatin1StringView kProfileManagerPath{"/org/bluez"};
constexpr QLatin1StringView kProfilePath{"/mmp/SerialPortProfile"};
// libdbus's own choice when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr QLatin1StringView kDefaultSystemBus{"unix:path=/var/run/dbus/system_bus_socket"};

struct BluezObject
{
    QString path;
    QMap<QString, QVariantMap> interfaces; // interface -> its properties
};
using BluezObjects = std::vector<BluezObject>;

QDBusMessage Call(const QDBusConnection& bus, const QString& path, QLatin1StringView interface,
                  const char* method, const QVariantList& arguments = {}, int timeoutMs = -1)
{
    QDBusMessage call = QDBusMessage::createMethodCall(BluezStack::kService, path, interface,
                                                       QLatin1StringView(method));
    call.setArguments(arguments);
    return LoggedCall(bus, call, timeoutMs);
}

// Every object of BlueZ with its interfaces, in the order BlueZ returned them (a QMap would
// sort them by path, and the first device of the meter's name must win).
std::optional<BluezObjects> ManagedObjects(const QDBusConnection& bus)
{
    const QDBusMessage reply =
        Call(bus, QStringLiteral("/"), kObjectManagerInterface, "GetManagedObjects");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        !reply.arguments().at(0).canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto map = reply.arguments().at(0).value<QDBusArgument>();
    if (map.currentSignature() != QLatin1StringView("a{oa{sa{sv}}}")) {
        return std::nullopt;
    }
    BluezObjects objects;
    map.beginMap();
    while (!map.atEnd()) {
        BluezObject object;
        QDBusObjectPath path;
        map.beginMapEntry();
        map >> path >> object.interfaces;
        map.endMapEntry();
        object.path = path.path();
        objects.push_back(std::move(object));
    }
    map.endMap();
    return objects;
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
        const auto adapter = object.interfaces.find(BluezStack::kAdapterInterface);
        if (adapter != object.interfaces.end() &&
            adapter->value(QStringLiteral("Powered")).toBool()) {
            radios.push_back(
                {object.path, adapter->value(QStringLiteral("Discoverable")).toBool()});
        }
    }
    return radios;
}

std::optional<BluetoothAddress> ParseAddress(const QVariant& text)
{
    return BluetoothAddress::Parse(text.toString().toStdString());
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
    daemon->setTimeout(static_cast<int>(timeout.count()));
    const auto daemonCall = [&](const char* method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            daemon->service(), daemon->path(), daemon->interface(), QLatin1StringView(method));
        call.setArguments(arguments);
        return LoggedCall(bus, call, static_cast<int>(timeout.count()));
    };
    const QDBusReply<bool> running = daemonCall("NameHasOwner", {QString(BluezStack::kService)});
    if (running.isValid() && running.value()) {
        return true;
    }
    const QDBusReply<QStringList> activatable = daemonCall("ListActivatableNames");
    return activatable.isValid() && activatable.value().contains(BluezStack::kService);
}

QDBusMessage RegisterProfileCall()
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(BluezStack::kService, kProfileManagerPath,
                                       kProfileManagerInterface, QStringLiteral("RegisterProfile"));
    call << QVariant::fromValue(QDBusObjectPath(kProfilePath))
         << QString(BluezStack::kSerialPortUuid)
         << QVariantMap{{QStringLiteral("Role"), QStringLiteral("client")}};
    return call;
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

void BluezStack::BindBluetoothFunctions()
{
    if (m_bound) {
        return;
    }
    // A connection of our own rather than QDBusConnection::systemBus(): libdbus reads the
    // system bus address only once per process, and each binding must follow the present one.
    m_bus = QDBusConnection::connectToBus(
        qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS", kDefaultSystemBus), m_connectionName);
    if (!m_bus.isConnected() || !BluezOnBus(m_bus, m_timings.mainThreadCall)) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        return;
    }
    m_profileWanted = false;
    m_profile = std::make_unique<SerialProfile>();
    // A child of the profile, so that it moves to the profile's thread with it: the owner's
    // changes arrive there, whatever the main and the worker's thread are doing.
    auto* bluezWatch = new QDBusServiceWatcher(
        kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, m_profile.get());
    QObject::connect(bluezWatch, &QDBusServiceWatcher::serviceOwnerChanged, m_profile.get(),
                     [this](const QString&, const QString&, const QString& newOwner) {
                         bluezOwnerChanged(newOwner);
                     });
    m_profile->moveToThread(&m_profileThread);
    m_profileThread.start();
    if (!m_bus.registerObject(kProfilePath, m_profile.get(), QDBusConnection::ExportAllSlots)) {
        m_profileThread.quit();
        m_profileThread.wait();
        m_profile.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
        return;
    }
    m_bound = true;
}

void BluezStack::UnbindBluetoothFunctions()
{
    if (!m_bound) {
        return;
    }
    m_bound = false;
    m_profileWanted = false;
    if (m_profile->registered()) {
        Call(m_bus, kProfileManagerPath, kProfileManagerInterface, "UnregisterProfile",
             {QVariant::fromValue(QDBusObjectPath(kProfilePath))},
             static_cast<int>(m_timings.mainThreadCall.count()));
    }
    m_bus.unregisterObject(kProfilePath);
    m_profileThread.quit();
    m_profileThread.wait();
    m_profile.reset(); // its thread has ended: nothing else can touch it any more
    QDBusConnection::disconnectFromBus(m_connectionName);
}

DeviceSearch BluezStack::FindDevice(std::string_view deviceName)
{
    DeviceSearch search;
    search.radioFound = searchRadios(deviceName, [&](BluetoothAddress address, const QString&) {
        search.found = true;
        search.address = address;
        return true; // the first meter wins: the radios after it are not searched
    });
    return search;
}

DeviceList BluezStack::FindDevices(std::string_view deviceName)
{
    DeviceList list;
    list.radioFound = searchRadios(deviceName, [&](BluetoothAddress address, const QString& radio) {
        list.devices.push_back({address, radio.section(QLatin1Char('/'), -1).toStdString()});
        return false;
    });
    return list;
}

bool BluezStack::searchRadios(
    std::string_view deviceName,
    const std::function<bool(BluetoothAddress address, const QString& radio)>& found)
{
    if (!m_bound) {
        return false;
    }
    const auto objects = ManagedObjects(m_bus);
    if (!objects) {
        return false;
    }
    const std::vector<Radio> radios = PoweredRadios(*objects);
    const bool discoverable =
        std::any_of(radios.begin(), radios.end(), [](const Radio& r) { return r.discoverable; });
    if (!discoverable) {
        for (const Radio& radio : radios) {
            Call(m_bus, radio.path, kPropertiesInterface, "Set",
                 {QString(kAdapterInterface), QStringLiteral("Discoverable"),
                  QVariant::fromValue(QDBusVariant(true))});
        }
    }
    if (radios.empty()) {
        return false;
    }

    const QByteArrayView wanted(deviceName.data(), static_cast<qsizetype>(deviceName.size()));
    for (const Radio& radio : radios) {
        // Classic devices only: the meter speaks BR/EDR. A failing call here leaves the radio's
        // known devices (those BlueZ remembers) still to be compared.
        Call(m_bus, radio.path, kAdapterInterface, "SetDiscoveryFilter",
             {QVariantMap{{QStringLiteral("Transport"), QStringLiteral("bredr")}}});
        const BluezOutcome started =
            ToBluezOutcome(Call(m_bus, radio.path, kAdapterInterface, "StartDiscovery"));
        // The inquiry time passes also when BlueZ refused the discovery (Failed, NotReady, ...):
        // otherwise the worker would ask again after its short pause, dozens of times a second,
        // and a meter that is just being switched on gets no more time to answer either.
        std::this_thread::sleep_for(m_timings.inquiry);
        if (started == BluezOutcome::Done || started == BluezOutcome::AlreadyDone) {
            Call(m_bus, radio.path, kAdapterInterface, "StopDiscovery");
        }

        const auto known = ManagedObjects(m_bus);
        if (!known) {
            continue;
        }
        for (const BluezObject& object : *known) {
            const auto device = object.interfaces.find(kDeviceInterface);
            if (device == object.interfaces.end() ||
                device->value(QStringLiteral("Adapter")).value<QDBusObjectPath>().path() !=
                    radio.path) {
                continue;
            }
            // Name is what the meter calls itself; Alias may be renamed by the user. A device
            // that never told its name does not match.
            const QVariant name = device->value(QStringLiteral("Name"));
            if (!name.isValid() || name.toString().toUtf8() != wanted) {
                continue;
            }
            const auto address = ParseAddress(device->value(QStringLiteral("Address")));
            if (address && found(*address, radio.path)) {
                return true;
            }
        }
    }
    return true;
}

std::unique_ptr<LinkStream> BluezStack::OpenStream(BluetoothAddress address)
{
    if (!m_bound) {
        return nullptr;
    }
    const BluezOutcome registered = registerProfile();
    if (registered != BluezOutcome::Done && registered != BluezOutcome::AlreadyDone) {
        return nullptr;
    }
    const auto device = devicePath(address);
    if (!device) {
        return nullptr;
    }
    if (m_profile->dropDescriptor(*device)) {
        // BlueZ connected after an earlier attempt had given up, and holds that link: while
        // it does, ConnectProfile would hand nothing over.
        BluezStream::DisconnectProfile(m_bus, *device, m_timings.mainThreadCall);
    }

    BluezOutcome connected = connectProfile(*device);
    if (connected == BluezOutcome::Missing) {
        // BlueZ knows no profile of the UUID: it restarted and we have not heard of it yet, or
        // it dropped the registration. Only a registration BlueZ takes anew is worth one more
        // try; one it held already leaves the refusal standing.
        m_profile->setRegistered(false);
        if (registerProfile() == BluezOutcome::Done) {
            connected = connectProfile(*device);
        }
    }
    const int fd = m_profile->takeDescriptor(*device);
    if (connected == BluezOutcome::Done && fd >= 0) {
        return std::make_unique<BluezStream>(fd, m_bus, *device, m_timings.mainThreadCall);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // Whatever BlueZ set up for an attempt that failed, timed out or handed nothing over, it
    // lets go of again: the next attempt must get a socket of its own.
    BluezStream::DisconnectProfile(m_bus, *device, m_timings.mainThreadCall);
    return nullptr;
}

// BlueZ finds the RFCOMM channel by service discovery, connects, and calls NewConnection before
// it answers.
BluezOutcome BluezStack::connectProfile(const QString& device)
{
    return ToBluezOutcome(Call(m_bus, device, kDeviceInterface, "ConnectProfile",
                               {QString(kSerialPortUuid)},
                               static_cast<int>(m_timings.connectProfile.count())));
}

BluezOutcome BluezStack::registerProfile()
{
    if (m_profile->registered()) {
        return BluezOutcome::AlreadyDone;
    }
    const BluezOutcome outcome = ToBluezOutcome(LoggedCall(m_bus, RegisterProfileCall()));
    if (outcome == BluezOutcome::Done || outcome == BluezOutcome::AlreadyDone) {
        m_profile->setRegistered(true);
        m_profileWanted = true;
    }
    return outcome;
}

void BluezStack::bluezOwnerChanged(const QString& newOwner)
{
    qCDebug(lcBluetooth).noquote()
        << "org.bluez now owned by" << (newOwner.isEmpty() ? QStringLiteral("nobody") : newOwner);
    // Gone, or replaced by another process: either way BlueZ holds nothing of ours any more,
    // and never says so by Release.
    m_profile->forgetRegistration();
    if (!newOwner.isEmpty() && m_profileWanted) {
        registerProfileAgain();
    }
}

// Asynchronous: the profile's thread must go on serving BlueZ's calls meanwhile. Should the
// worker register at the same time, one of the two gets AlreadyExists, which counts as held.
void BluezStack::registerProfileAgain()
{
    const QDBusMessage call = RegisterProfileCall();
    QElapsedTimer sent;
    sent.start();
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call), m_profile.get());
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, m_profile.get(),
                     [profile = m_profile.get(), call, sent](QDBusPendingCallWatcher* answered) {
                         LogCall(call, answered->reply(), sent);
                         const BluezOutcome outcome = ToBluezOutcome(answered->reply());
                         if (outcome == BluezOutcome::Done ||
                             outcome == BluezOutcome::AlreadyDone) {
                             profile->setRegistered(true);
                         }
                         answered->deleteLater();
                     });
}

std::optional<QString> BluezStack::devicePath(BluetoothAddress address)
{
    const auto objects = ManagedObjects(m_bus);
    if (!objects) {
        return std::nullopt;
    }
    const std::vector<Radio> radios = PoweredRadios(*objects);
    for (const BluezObject& object : *objects) {
        const auto device = object.interfaces.find(kDeviceInterface);
        if (device == object.interfaces.end() ||
            ParseAddress(device->value(QStringLiteral("Address"))) != address) {
            continue;
        }
        const QString adapter =
            device->value(QStringLiteral("Adapter")).value<QDBusObjectPath>().path();
        if (std::any_of(radios.begin(), radios.end(),
                        [&](const Radio& radio) { return radio.path == adapter; })) {
            return object.path;
        }
    }
    return std::nullopt;
}

} // namespace mmp
