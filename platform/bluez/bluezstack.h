#pragma once
// The Bluetooth stack on Linux: BlueZ through its D-Bus API on the system bus.
//
//   Bind:       own connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), org.bluez
//               there (running or activatable), the Profile1 object exported from its thread
//   FindDevice: GetManagedObjects -> powered Adapter1s in BlueZ's order -> Discoverable ->
//               per radio SetDiscoveryFilter(bredr), StartDiscovery, inquiry time (also
//               when refused), StopDiscovery -> its Device1s in BlueZ's order, Name compared
//               byte for byte
//   OpenStream: RegisterProfile (once) -> Device1.ConnectProfile(Serial Port) -> the socket
//               that BlueZ handed to Profile1.NewConnection meanwhile -> BluezStream
//
// BlueZ forgets the profile when it restarts, without calling Release, and comes back under a
// new unique bus name. The stack watches org.bluez's owner: the registration counts as gone
// when the owner goes or changes, and is made again (asynchronously, from the profile's thread)
// when BlueZ is back. A ConnectProfile refused for want of the profile, the restart not seen
// yet, registers again and tries once more.
//
// No raw RFCOMM sockets: through BlueZ the link respects the system's pairing policy, and it
// can be tested end to end against a fake BlueZ on a private bus.

#include "bluezerror.h"
#include "link/bluetoothstack.h"

#include <QDBusConnection>
#include <QLatin1StringView>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mmp {

class SerialProfile;

struct BluezTimings
{
    // One inquiry per radio: 3 units of 1.28 s.
    std::chrono::milliseconds inquiry{3840};
    // ConnectProfile may wait for the operator to pair the meter.
    std::chrono::milliseconds connectProfile{60'000};
    // The bound of each call made on the main thread (binding, unbinding, closing a link at
    // exit) and of every DisconnectProfile: a BlueZ that hangs holds the window no longer.
    std::chrono::milliseconds mainThreadCall{3000};
};

class BluezStack final : public BluetoothStack
{
public:
    static constexpr QLatin1StringView kService{"org.bluez"};
    static constexpr QLatin1StringView kAdapterInterface{"org.bluez.Adapter1"};
    static constexpr QLatin1StringView kDeviceInterface{"org.bluez.Device1"};
    static constexpr QLatin1StringView kSerialPortUuid{"00001101-0000-1000-8000-00805f9b34fb"};

    // Needs a QCoreApplication for its whole life.
    explicit BluezStack(BluezTimings timings = {});
    ~BluezStack() override;
    BluezStack(const BluezStack&) = delete;
    BluezStack& operator=(const BluezStack&) = delete;

    // Main thread, while no other thread uses the stack.
    void BindBluetoothFunctions() override;
    void UnbindBluetoothFunctions() override;
    bool BluetoothBound() const override { return m_bound; }

    // Any one thread at a time, also one without an event loop (the worker's). Unbound, the
    // search returns found and radioFound false at once; the worker then keeps the RadioFound
    // it had, as with a Bluetooth library that never loaded.
    DeviceSearch FindDevice(std::string_view deviceName) override;
    // The same search, every radio to its end; radios named by their node ("hci0").
    DeviceList FindDevices(std::string_view deviceName) override;
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;

private:
    // One inquiry per powered radio, in BlueZ's order, each followed by a look at that radio's
    // devices: found() gets every one named deviceName, byte for byte, and ends the search by
    // returning true. Whether there was a radio to search.
    bool
    searchRadios(std::string_view deviceName,
                 const std::function<bool(BluetoothAddress address, const QString& radio)>& found);
    // Done when BlueZ took a new registration now; AlreadyDone when it held ours already.
    BluezOutcome registerProfile();
    BluezOutcome connectProfile(const QString& device);
    std::optional<QString> devicePath(BluetoothAddress address);
    // On the profile's thread.
    void bluezOwnerChanged(const QString& newOwner);
    void registerProfileAgain();

    const BluezTimings m_timings;
    const QString m_connectionName;
    QDBusConnection m_bus;
    bool m_bound = false;
    QThread m_profileThread;
    std::unique_ptr<SerialProfile> m_profile;
    // Set by the first registration of a binding: a BlueZ that comes back gets it again.
    std::atomic<bool> m_profileWanted{false};
};

} // namespace mmp
