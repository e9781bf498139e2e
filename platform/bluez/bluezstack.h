#pragma once
// The Bluetooth stack on Linux: BlueZ through its D-Bus API on the system bus.
//
//   Bind:       own connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), org.bluez
//               there (running or activatable); the Profile1 and Agent1 objects exported from
//               the profile's thread; RegisterAgent (never RequestDefaultAgent: the desktop's
//               agent keeps its role)
//   Search:     BluezSearch (bluezsearch.h): BeginSearch ... FindDevice round after round
//               ... EndSearch, the radios' discovery on for the whole search
//   OpenStream: the device on the radio that found it -> Device1.Pair when not paired (our
//               agent asks the PinQuestion) -> RegisterProfile -> Device1.ConnectProfile
//               (Serial Port) -> the socket that BlueZ handed to Profile1.NewConnection
//               meanwhile -> BluezStream, whose close disconnects and unregisters the profile
//
// The profile is registered only while a link is being opened or is open, so that another
// program (a second window, dlmx) can take its turn with the meter; one that holds it makes
// RegisterProfile answer NotPermitted.
//
// BlueZ forgets profiles and agents when it restarts, without calling Release, and comes back
// under a new unique bus name. The stack watches org.bluez's owner: the registrations count as
// gone when the owner goes or changes, and are made again (asynchronously, from the profile's
// thread) when BlueZ is back: the agent always, the profile while a link is wanted. A
// ConnectProfile refused for want of a profile (NotAvailable of a device whose records hold the
// Serial Port; DoesNotExist of older BlueZ), the restart not seen yet, registers again and
// tries once more.
//
// No raw RFCOMM sockets: through BlueZ the link respects the system's pairing policy, and it
// can be tested end to end against a fake BlueZ on a private bus.

#include "bluezerror.h"
#include "blueznames.h"
#include "bluezsearch.h"
#include "blueztimings.h"
#include "link/bluetoothstack.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLatin1StringView>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mmp {

class PairingAgent;
class SerialProfile;

class BluezStack final : public BluetoothStack
{
public:
    static constexpr QLatin1StringView kService = bluez::kService;
    static constexpr QLatin1StringView kAdapterInterface = bluez::kAdapterInterface;
    static constexpr QLatin1StringView kDeviceInterface = bluez::kDeviceInterface;
    static constexpr QLatin1StringView kSerialPortUuid = bluez::kSerialPortUuid;
    // The objects this program exports to BlueZ.
    static constexpr QLatin1StringView kProfilePath{"/mmp/SerialPortProfile"};
    static constexpr QLatin1StringView kAgentPath{"/mmp/Agent"};

    // Needs a QCoreApplication for its whole life, and outlives the streams it opens.
    explicit BluezStack(BluezTimings timings = {});
    ~BluezStack() override;
    BluezStack(const BluezStack&) = delete;
    BluezStack& operator=(const BluezStack&) = delete;

    // Main thread, while no other thread uses the stack.
    void BindBluetoothFunctions() override;
    void UnbindBluetoothFunctions() override;
    bool BluetoothBound() const override { return m_bound; }
    void SetPinQuestion(PinQuestion* question) override { m_question = question; }

    // Any one thread at a time, also one without an event loop (the worker's). Unbound, the
    // search returns found and radioFound false at once; the worker then keeps the RadioFound
    // it had, as with a Bluetooth library that never loaded.
    void BeginSearch(bool rememberedFirst) override;
    void EndSearch() override;
    // One round; outside BeginSearch/EndSearch a search of one round of its own.
    DeviceSearch FindDevice(std::string_view deviceName) override;
    // One round of the full length on every radio at once, every device of the name listed;
    // radios named by their node ("hci0").
    DeviceList FindDevices(std::string_view deviceName) override;
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;
    ConnectFailure LastOpenFailure() const override { return m_openFailure; }
    // Adapter1.RemoveDevice on every radio that knows the address.
    PairingRemoval RemovePairing(BluetoothAddress address) override;

private:
    struct Device
    {
        QString path;
        QString name;
        BluetoothAddress address;
        bool paired = false;
    };

    // The device object to open the link through; nothing, and m_openFailure set, when none.
    std::optional<Device> linkDevice(BluetoothAddress address);
    // Sends the call and waits for its answer; BlueZ's questions for the device's PIN meanwhile
    // are asked of the PinQuestion on this thread, and pin tells how the last one went.
    QDBusMessage callAnswering(const QDBusMessage& call, std::chrono::milliseconds timeout,
                               const Device& device, PinAnswer& pin);
    // For a ConnectProfile answered NotAvailable: whether the device's records hold the Serial
    // Port all the same (then BlueZ holds no registration for it).
    SerialPortRecord serialPortRecord(const QDBusMessage& answer, const Device& device);
    // Any thread: the question of this serial is withdrawn from whoever is asked it.
    void withdraw(std::uint64_t serial);
    QDBusMessage registerProfile();
    // The link is no longer wanted: BlueZ lets go of the profile's registration.
    void releaseProfile();
    void linkClosed(const QString& device);
    // Asynchronous, answered on the profile's thread.
    void registerAgent();
    void registerProfileAgain();
    // On the profile's thread.
    void bluezOwnerChanged(const QString& newOwner);

    const BluezTimings m_timings;
    const QString m_connectionName;
    QDBusConnection m_bus;
    bool m_bound = false;
    PinQuestion* m_question = nullptr;
    std::mutex m_askingMutex;
    PinQuestion* m_asking = nullptr; // the question being asked on the worker's thread
    QThread m_profileThread;
    std::unique_ptr<SerialProfile> m_profile;
    std::unique_ptr<PairingAgent> m_agent;
    // From the RegisterProfile of an open until its link closes or the open fails: a BlueZ
    // that comes back meanwhile gets the profile again.
    std::atomic<bool> m_linkWanted{false};

    BluezSearch m_search{m_bus, m_timings};

    // The worker's thread (whichever thread opens).
    ConnectFailure m_openFailure = ConnectFailure::None;
};

} // namespace mmp
