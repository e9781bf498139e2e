#pragma once
// Pairing and the Serial Port profile's registration: the program's own Agent1 and Profile1
// objects, exported on BlueZ's thread (the stack's thread of its own); RegisterAgent, never
// RequestDefaultAgent (the desktop's agent keeps its role); Device1.Pair through that agent,
// whose questions for the meter's PIN are asked of the PinQuestion on the worker's thread while
// it waits for its call; Adapter1.RemoveDevice for a pairing the operator wants gone.
//
// The profile is registered only while a link is being opened or is open, so that another
// program (a second window, dlmx) can take its turn with the meter; one that holds it makes
// RegisterProfile answer NotPermitted.
//
// BlueZ forgets profiles and agents when it restarts, without calling Release, and comes back
// under a new unique bus name. The pairing watches org.bluez's owner: the registrations count as
// gone when the owner goes or changes, and are made again (asynchronously, from BlueZ's thread)
// when BlueZ is back: the agent always, the profile while a link is wanted.

#include "bluezerror.h"
#include "bluezobjects.h"
#include "blueztimings.h"
#include "link/bluetoothstack.h"
#include "link/pinquestion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLatin1StringView>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class QThread;

namespace mmp {

class PairingAgent;
class SerialProfile;

class BluezPairing
{
public:
    // The objects this program exports to BlueZ.
    static constexpr QLatin1StringView kProfilePath{"/mmp/SerialPortProfile"};
    static constexpr QLatin1StringView kAgentPath{"/mmp/Agent"};

    // bus: the stack's connection, whichever it is at the time.
    BluezPairing(QDBusConnection& bus, const BluezTimings& timings);
    ~BluezPairing();
    BluezPairing(const BluezPairing&) = delete;
    BluezPairing& operator=(const BluezPairing&) = delete;

    // Main thread, at the binding: the agent and the profile on thread (running), exported,
    // and BlueZ's owner watched; false when the bus would not take them.
    bool bind(QThread& thread);
    // Main thread, at the unbinding, before the thread ends: BlueZ lets go of what it holds of
    // ours, and the objects are no longer exported.
    void unbind();
    // After the thread ended: the objects go.
    void release();
    // From a bind to the next unbind.
    bool bound() const { return m_bound; }

    // Main thread, before the worker's thread starts.
    void setPinQuestion(PinQuestion* question) { m_question = question; }

    // Asynchronous, answered on BlueZ's thread.
    void registerAgent();

    // The worker's thread, bound. From now on BlueZ's questions about this device (object
    // path) are the worker's; an empty path: nobody's.
    void expect(const QString& device);
    // Device1.Pair through our own agent, so that the PIN is asked of this program's operator;
    // pin tells how the last question went.
    QDBusMessage pair(const bluez::BluezDevice& device, PinAnswer& pin);
    // Sends the call and waits for its answer; BlueZ's questions for the device's PIN meanwhile
    // are asked of the PinQuestion on this thread, and pin tells how the last one went.
    QDBusMessage callAnswering(const QDBusMessage& call, std::chrono::milliseconds timeout,
                               const bluez::BluezDevice& device, PinAnswer& pin);
    // RegisterProfile: from now on the link is wanted, and a BlueZ that comes back meanwhile
    // gets the profile again.
    QDBusMessage registerProfile();
    // The link is no longer wanted: BlueZ lets go of the profile's registration.
    void releaseProfile();
    // Where BlueZ hands the link's socket over.
    SerialProfile& profile() { return *m_profile; }

    // Adapter1.RemoveDevice on every radio that knows the address, among these objects.
    PairingRemoval removePairing(const bluez::BluezObjects& objects, BluetoothAddress address);

private:
    // Any thread: the question of this serial is withdrawn from whoever is asked it.
    void withdraw(std::uint64_t serial);
    void registerProfileAgain();
    // On BlueZ's thread.
    void bluezOwnerChanged(const QString& newOwner);

    QDBusConnection& m_bus;
    const BluezTimings& m_timings;
    bool m_bound = false;
    PinQuestion* m_question = nullptr;
    std::mutex m_askingMutex;
    PinQuestion* m_asking = nullptr; // the question being asked on the worker's thread
    std::unique_ptr<SerialProfile> m_profile;
    std::unique_ptr<PairingAgent> m_agent;
    // From the RegisterProfile of an open until its link closes or the open fails: a BlueZ
    // that comes back meanwhile gets the profile again.
    std::atomic<bool> m_linkWanted{false};
};

} // namespace mmp
