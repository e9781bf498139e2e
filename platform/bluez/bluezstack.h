#pragma once
// The Bluetooth stack on Linux: BlueZ through its D-Bus API on the system bus.
//
//   Bind:       own connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), org.bluez
//               there (running or activatable); BlueZ's thread started, where the parts'
//               objects take BlueZ's calls and signals; RegisterAgent
//   Search:     BluezSearch (bluezsearch.h): BeginSearch ... FindDevice round after round
//               ... EndSearch, the radios' discovery on for the whole search
//   Pairing:    BluezPairing (bluezpairing.h): the agent and the Serial Port profile, their
//               registrations across BlueZ's restarts, Pair and the PIN questions, and
//               RemovePairing
//   OpenStream: BluezLinkOpener (bluezlinkopener.h): Pair when not paired, RegisterProfile,
//               ConnectProfile and the socket BlueZ hands over, a BluezStream
//
// No raw RFCOMM sockets: through BlueZ the link respects the system's pairing policy, and it
// can be tested end to end against a fake BlueZ on a private bus.

#include "bluezerror.h"
#include "bluezlinkopener.h"
#include "blueznames.h"
#include "bluezpairing.h"
#include "bluezsearch.h"
#include "blueztimings.h"
#include "link/bluetoothstack.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLatin1StringView>
#include <QString>
#include <QThread>
#include <memory>
#include <optional>

namespace mmp {

class BluezStack final : public BluetoothStack
{
public:
    static constexpr QLatin1StringView kService = bluez::kService;
    static constexpr QLatin1StringView kAdapterInterface = bluez::kAdapterInterface;
    static constexpr QLatin1StringView kDeviceInterface = bluez::kDeviceInterface;
    static constexpr QLatin1StringView kSerialPortUuid = bluez::kSerialPortUuid;
    // The objects this program exports to BlueZ.
    static constexpr QLatin1StringView kProfilePath = BluezPairing::kProfilePath;
    static constexpr QLatin1StringView kAgentPath = BluezPairing::kAgentPath;

    // Needs a QCoreApplication for its whole life, and outlives the streams it opens.
    explicit BluezStack(BluezTimings timings = {});
    ~BluezStack() override;
    BluezStack(const BluezStack&) = delete;
    BluezStack& operator=(const BluezStack&) = delete;

    // Main thread, while no other thread uses the stack.
    void BindBluetoothFunctions() override;
    void UnbindBluetoothFunctions() override;
    bool BluetoothBound() const override { return m_bound; }
    void SetPinQuestion(PinQuestion* question) override { m_pairing.setPinQuestion(question); }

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
    ConnectFailure LastOpenFailure() const override { return m_link.lastFailure(); }
    // Adapter1.RemoveDevice on every radio that knows the address.
    PairingRemoval RemovePairing(BluetoothAddress address) override;

private:
    const BluezTimings m_timings;
    const QString m_connectionName;
    QDBusConnection m_bus;
    bool m_bound = false;
    // BlueZ's thread: where our objects take BlueZ's calls and signals.
    QThread m_profileThread;
    BluezPairing m_pairing{m_bus, m_timings};
    BluezSearch m_search{m_bus, m_timings};
    BluezLinkOpener m_link{m_bus, m_timings, m_pairing, m_search};
};

} // namespace mmp
