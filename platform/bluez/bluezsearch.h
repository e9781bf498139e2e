#pragma once
// The search for the meter through BlueZ: BeginSearch ... FindDevice round after round ...
// EndSearch. Each round: GetManagedObjects -> powered Adapter1s in BlueZ's order ->
// Discoverable -> (first round, rememberedFirst) a paired Device1 of the name, at once -> the
// Device1s of the name BlueZ knows -> SetDiscoveryFilter(bredr) and StartDiscovery on every
// radio not discovering for this search yet -> until the round's end, a look again whenever a
// device of the name arrives (the NameWatch: InterfacesAdded, PropertiesChanged) -> a last
// look, which also counts the devices that told no name. Names compared byte for byte. The
// search's end stops the discoveries it started.
//
// Discovery stays on for the whole search: a meter without extended inquiry response is named
// only by a remote name request after the kernel's full inquiry (10.24 s), which a discovery
// stopped every round never reaches. All radios discover at once: two radios cost one round.
// A StartDiscovery answered InProgress while the radio is not Discovering was refused by the
// kernel (busy): asked again next round, and said after three rounds in a row.
//
// It remembers, for the link's opening, the radio that found each meter, and the paired meter
// it reported at once, which the next search passes over when that one did not answer.

#include "blueztimings.h"
#include "link/bluetoothaddress.h"
#include "link/bluetoothstack.h"

#include <QDBusConnection>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QThread;

namespace mmp {

class NameWatch;

class BluezSearch
{
public:
    // bus: the stack's connection, whichever it is at the time.
    BluezSearch(QDBusConnection& bus, const BluezTimings& timings);
    ~BluezSearch();
    BluezSearch(const BluezSearch&) = delete;
    BluezSearch& operator=(const BluezSearch&) = delete;

    // Main thread, at the binding: the watch of names on thread, where BlueZ's signals arrive;
    // false when the bus would not deliver them.
    bool bind(QThread& thread);
    // Main thread, at the unbinding, before the thread ends: no more signals.
    void unbind();
    // After the thread ended: the watch goes.
    void release();

    // The worker's thread (any one thread at a time). begin and end as the worker's search
    // begins and ends; findDevice and findDevices, only while bound, search on their own
    // outside them.
    bool active() const { return m_state.active; }
    void begin(bool rememberedFirst);
    void end();
    DeviceSearch findDevice(std::string_view deviceName);
    DeviceList findDevices(std::string_view deviceName);

    // The radio that found the device of this address last; nothing when no search did.
    std::optional<QString> radioThatFound(BluetoothAddress address) const;
    // The device was forgotten by BlueZ: found, it is found anew.
    void forget(BluetoothAddress address);

private:
    struct State
    {
        bool active = false;
        bool rememberedFirst = false;
        bool firstRound = true;
        // A paired meter that was reported at once and did not answer: this search finds it
        // again only at a round's end, after the inquiry had the time to find another.
        std::optional<BluetoothAddress> passedOver;
        std::vector<QString> discovering; // the radios whose discovery this search started
        // How many rounds in a row the kernel refused to start discovery on any radio.
        int refusedRounds = 0;
    };

    void begin(bool rememberedFirst, std::optional<BluetoothAddress> passedOver);
    DeviceSearch round(std::string_view deviceName);
    // Whether the kernel refused to start discovery on one of the radios.
    bool startDiscovery(const std::vector<QString>& radios);

    QDBusConnection& m_bus;
    const BluezTimings& m_timings;
    std::unique_ptr<NameWatch> m_names;
    State m_state;
    std::optional<BluetoothAddress> m_lastRemembered; // reported at once by the last search
    std::map<BluetoothAddress, QString> m_foundOn;    // address -> the radio that found it
};

} // namespace mmp
