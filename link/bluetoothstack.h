#pragma once
// The Bluetooth stack behind the worker: finding the meter by name and opening a stream to
// its Serial Port service. One implementation talks to BlueZ; tests bring their own.

#include "bluetoothaddress.h"
#include "connectfailure.h"
#include "pinquestion.h"
#include "stream/linkstream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mmp {

struct DeviceSearch
{
    bool found = false;
    BluetoothAddress address;
    bool radioFound = false; // whether any radio was there to search
    // Found among the meters paired before, without waiting for an inquiry: when it does not
    // answer, the search goes on with the inquiry.
    bool remembered = false;
    std::string radio; // the radio that saw it ("hci0"), when the stack can tell
    // The radios refused to start searching (busy) this round and the rounds before, three in a
    // row or more: only devices the system knows already can be found meanwhile. The stack
    // asks again every round.
    bool discoveryRefused = false;
    // Devices the radios saw that have not told their name, when the meter was not found: it
    // may be one of them (a name request that failed is not made again for minutes).
    std::size_t nameless = 0;
};

// One device of the wanted name, and the radio that saw it ("hci0").
struct FoundDevice
{
    BluetoothAddress address;
    std::string radio;

    friend bool operator==(const FoundDevice&, const FoundDevice&) = default;
};

struct DeviceList
{
    std::vector<FoundDevice> devices; // in the stack's order, radio by radio
    bool radioFound = false;
    // The devices seen without a name, in the same order; stacks that cannot tell list none.
    std::vector<FoundDevice> nameless;
};

// What became of a pairing the operator wanted gone.
enum class PairingRemoval
{
    Removed,       // the stack forgot the device and its pairing
    UnknownDevice, // the stack knows no device of that address
    Failed,        // the stack refused, or did not answer
    NotSupported,  // this stack cannot remove a pairing
};

class BluetoothStack
{
public:
    virtual ~BluetoothStack() = default;

    // Called once, on the main thread, before the worker's thread starts; and after it ended.
    virtual void BindBluetoothFunctions() = 0;
    virtual void UnbindBluetoothFunctions() = 0;
    virtual bool BluetoothBound() const = 0;

    // Main thread, before the worker's thread starts: whom to ask when a meter wants a PIN to
    // pair. Stacks that never pair ignore it.
    virtual void SetPinQuestion(PinQuestion* /*question*/) {}

    // The worker's search starts and ends; FindDevice runs in between, round after round. A
    // stack may keep its radios' discovery on across the rounds, so that names that come only
    // after a long inquiry still arrive. rememberedFirst: a paired meter of the name may be
    // reported at once, before any inquiry; false once such a meter did not answer.
    virtual void BeginSearch(bool /*rememberedFirst*/) {}
    virtual void EndSearch() {}

    // One search of every radio for a device whose name equals deviceName exactly (UTF-8).
    // Runs on the worker's thread and may block for the inquiry.
    virtual DeviceSearch FindDevice(std::string_view deviceName) = 0;

    // Like FindDevice, but every radio is searched to its end and every device of that name is
    // listed: a bench may hold several meters. Stacks that cannot tell more report what
    // FindDevice finds.
    virtual DeviceList FindDevices(std::string_view deviceName)
    {
        return FindDeviceAsList(deviceName, {});
    }

    // Opens a stream to the Serial Port service of the device; nullptr when it fails, and then
    // LastOpenFailure() tells why. Worker's thread.
    virtual std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) = 0;
    // Why the last OpenStream returned nothing; stacks that cannot tell say Unknown.
    virtual ConnectFailure LastOpenFailure() const { return ConnectFailure::Unknown; }

    // Forgets the device of this address with its pairing, so that the next open pairs anew:
    // the remedy for a meter that lost its own (PairingLost). The device must be found by a
    // search again before it is opened. Whichever one thread uses the stack.
    virtual PairingRemoval RemovePairing(BluetoothAddress /*address*/)
    {
        return PairingRemoval::NotSupported;
    }

protected:
    // What FindDevice finds, as a list of at most one device, seen by the named radio.
    DeviceList FindDeviceAsList(std::string_view deviceName, std::string radio)
    {
        const DeviceSearch search = FindDevice(deviceName);
        DeviceList list;
        list.radioFound = search.radioFound;
        if (search.found) {
            list.devices.push_back({search.address, std::move(radio)});
        }
        return list;
    }
};

} // namespace mmp
