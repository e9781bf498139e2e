#pragma once
// The Bluetooth stack of Windows: the radios and devices of bthprops.cpl, which is loaded at
// run time so that a PC without Bluetooth still starts (and reports no radio), and an RFCOMM
// socket of Windows Sockets to the meter's Serial Port service.

#include "link/bluetoothstack.h"
#include "win32functions.h"
#include "windowspairing.h"

#include <bluetoothapis.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mmp {

// The eight entry points of bthprops.cpl the search uses.
struct BluetoothFunctions
{
    decltype(&::BluetoothIsDiscoverable) BluetoothIsDiscoverable = nullptr;
    decltype(&::BluetoothEnableDiscovery) BluetoothEnableDiscovery = nullptr;
    decltype(&::BluetoothFindFirstRadio) BluetoothFindFirstRadio = nullptr;
    decltype(&::BluetoothFindFirstDevice) BluetoothFindFirstDevice = nullptr;
    decltype(&::BluetoothFindDeviceClose) BluetoothFindDeviceClose = nullptr;
    decltype(&::BluetoothFindRadioClose) BluetoothFindRadioClose = nullptr;
    decltype(&::BluetoothFindNextDevice) BluetoothFindNextDevice = nullptr;
    decltype(&::BluetoothFindNextRadio) BluetoothFindNextRadio = nullptr;
    // Only to name a radio by its address; without it the radios are named by their order.
    decltype(&::BluetoothGetRadioInfo) BluetoothGetRadioInfo = nullptr;
};

class WindowsStack : public BluetoothStack
{
public:
    explicit WindowsStack(const Win32Functions& functions = Win32Functions::Real());
    // Releases bthprops.cpl if it is still loaded.
    ~WindowsStack() override;
    WindowsStack(const WindowsStack&) = delete;
    WindowsStack& operator=(const WindowsStack&) = delete;

    // Loads bthprops.cpl and looks its entry points up. Bound only when all eight were found:
    // the search never calls an entry point that is not there. BluetoothGetRadioInfo is looked
    // up after them and may be missing.
    void BindBluetoothFunctions() override;
    void UnbindBluetoothFunctions() override;
    bool BluetoothBound() const override;
    // Where bthprops.cpl was loaded from (empty while it is not loaded), and whether that is the
    // system folder.
    std::filesystem::path LibraryPath() const;
    bool LibraryInSystemFolder() const;
    // The entry points GetProcAddress did not find, of the eight, BluetoothGetRadioInfo and the
    // pairing functions.
    std::vector<std::string> MissingEntryPoints() const { return m_missing; }
    // Why bthprops.cpl could not be loaded: LoadLibraryExW's code.
    unsigned long LoadError() const { return m_loadError; }

    // The radios Windows reports, each named as FindDevices names it; without any, the code
    // BluetoothFindFirstRadio left (ERROR_NO_MORE_ITEMS: none). Nothing is asked of an unbound
    // library.
    struct Radios
    {
        std::vector<std::string> names;
        unsigned long error = 0;
    };
    Radios FindRadios();
    // Each radio in turn, each with an inquiry of 3.84 s and the devices Windows remembers.
    // The first device of the name wins; its radio is named as in FindDevices.
    DeviceSearch FindDevice(std::string_view deviceName) override;
    // Every radio to its end, every device of the name, each with the radio that saw it: the
    // radio's address ("00:1A:7D:DA:71:00"), or "radio N" in the platform's order when Windows
    // does not tell the address.
    DeviceList FindDevices(std::string_view deviceName) override;
    // Whether this program pairs the meter itself: bthprops.cpl has the five pairing functions.
    bool PairingBound() const { return m_pairingBound; }
    void SetPinQuestion(PinQuestion* question) override { m_pinQuestion = question; }
    // Pairs a meter Windows is not paired with (asking the PIN question), then connects to its
    // Serial Port service with authentication. Each open stream holds a session of Windows
    // Sockets of its own; closing the stream ends it.
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;
    ConnectFailure LastOpenFailure() const override { return m_openFailure; }

private:
    template <class Function> bool LookUp(Function& entry, const char* name);
    // Hands each radio Windows reports to visit, with its place in the platform's order, until
    // visit answers false, and closes each radio's handle and the enumeration after it. False
    // without a radio, with the code BluetoothFindFirstRadio left in error.
    bool ForEachRadio(const std::function<bool(HANDLE radio, std::size_t index)>& visit,
                      unsigned long& error);
    // The search of FindDevice (firstOnly) and FindDevices.
    DeviceList Search(std::string_view deviceName, bool firstOnly);
    // One radio's inquiry: the devices named wanted (none when it is null) into list. False
    // once firstOnly has its device.
    bool SearchRadio(HANDLE radio, std::size_t radioIndex, const std::wstring* wanted,
                     bool firstOnly, DeviceList& list);
    std::string RadioName(HANDLE radio, std::size_t index) const;

    Win32Functions m_functions;
    HMODULE m_module = nullptr;
    std::vector<std::string> m_missing;
    unsigned long m_loadError = 0;
    BluetoothFunctions m_bluetooth;
    bool m_bound = false;
    PairingFunctions m_pairingFunctions;
    bool m_pairingBound = false;
    WindowsPairing m_pairing{m_pairingFunctions};
    PinQuestion* m_pinQuestion = nullptr;
    ConnectFailure m_openFailure = ConnectFailure::Unknown;
};

} // namespace mmp
