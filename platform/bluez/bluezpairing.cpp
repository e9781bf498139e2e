#include "bluezpairing.h"

#include "bluezlog.h"
#include "blueznames.h"
#include "pairingagent.h"
#include "serialprofile.h"

#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QThread>
#include <algorithm>

namespace mmp {
namespace {

using namespace bluez;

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

} // namespace

BluezPairing::BluezPairing(QDBusConnection& bus, const BluezTimings& timings)
    : m_bus(bus), m_timings(timings)
{
}

BluezPairing::~BluezPairing() = default;

bool BluezPairing::bind(QThread& thread)
{
    m_linkWanted = false;
    m_profile = std::make_unique<SerialProfile>();
    m_agent = std::make_unique<PairingAgent>(m_bus, m_timings.agentAnswer,
                                             [this](std::uint64_t serial) { withdraw(serial); });
    // A child of the profile, so that it moves to BlueZ's thread with it: the owner's changes
    // arrive there, whatever the main and the worker's thread are doing.
    auto* bluezWatch = new QDBusServiceWatcher(
        kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, m_profile.get());
    QObject::connect(bluezWatch, &QDBusServiceWatcher::serviceOwnerChanged, m_profile.get(),
                     [this](const QString&, const QString&, const QString& newOwner) {
                         bluezOwnerChanged(newOwner);
                     });
    m_profile->moveToThread(&thread);
    m_agent->moveToThread(&thread);
    m_bound =
        m_bus.registerObject(kProfilePath, m_profile.get(), QDBusConnection::ExportAllSlots) &&
        m_bus.registerObject(kAgentPath, m_agent.get(), QDBusConnection::ExportAllSlots);
    return m_bound;
}

void BluezPairing::unbind()
{
    if (!m_profile) {
        return;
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
    m_bus.unregisterObject(kProfilePath);
    m_bus.unregisterObject(kAgentPath);
}

void BluezPairing::release()
{
    m_agent.reset();
    m_profile.reset();
}

void BluezPairing::registerAgent()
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

void BluezPairing::bluezOwnerChanged(const QString& newOwner)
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
void BluezPairing::registerProfileAgain()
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

void BluezPairing::expect(const QString& device)
{
    m_agent->expect(device);
}

// Paired through our own agent: the Serial Port needs an authenticated link, and ConnectProfile
// alone would ask only the desktop's default agent.
QDBusMessage BluezPairing::pair(const BluezDevice& device, PinAnswer& pin)
{
    return callAnswering(MethodCall(device.path, kDeviceInterface, "Pair"), m_timings.pair, device,
                         pin);
}

QDBusMessage BluezPairing::callAnswering(const QDBusMessage& call,
                                         std::chrono::milliseconds timeout,
                                         const BluezDevice& device, PinAnswer& pin)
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

void BluezPairing::withdraw(std::uint64_t serial)
{
    const std::lock_guard lock(m_askingMutex);
    if (m_asking != nullptr) {
        m_asking->Withdraw(serial);
    }
}

QDBusMessage BluezPairing::registerProfile()
{
    const QDBusMessage reply = LoggedCall(m_bus, RegisterProfileCall(kProfilePath));
    if (Held(reply)) {
        m_profile->setRegistered(true);
        m_linkWanted = true;
    }
    return reply;
}

void BluezPairing::releaseProfile()
{
    m_linkWanted = false;
    if (m_profile->registered()) {
        m_profile->setRegistered(false);
        LoggedCall(m_bus, UnregisterProfileCall(kProfilePath),
                   Milliseconds(m_timings.mainThreadCall));
    }
}

// Adapter1.RemoveDevice of every radio's device of the address: BlueZ forgets the device with
// its link key (remove_device() in src/adapter.c), and its next inquiry finds it as a new one.
// Never Device1.CancelPairing: without a pairing under way, bluetoothd has the kernel drop the
// key and goes on saying Paired.
PairingRemoval BluezPairing::removePairing(const BluezObjects& objects, BluetoothAddress address)
{
    bool known = false;
    bool removed = false;
    for (const BluezObject& object : objects) {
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
    return removed ? PairingRemoval::Removed
           : known ? PairingRemoval::Failed
                   : PairingRemoval::UnknownDevice;
}

} // namespace mmp
