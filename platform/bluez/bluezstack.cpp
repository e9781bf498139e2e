#include "bluezstack.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "bluezobjects.h"

#include <QAtomicInt>
#include <QDBusConnectionInterface>
#include <QDBusReply>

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
    return m_link.open(address);
}

} // namespace mmp
