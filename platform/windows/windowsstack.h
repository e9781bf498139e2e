#pragma once
// The Bluetooth stack of Windows: the radios and devices of bthprops.cpl, which is loaded at
// run time so that a PC without Bluetooth still starts (and reports no radio), and an RFCOMM
// socket of Windows Sockets to the meter's Serial Port service.

#include "link/bluetoothstack.h"
#include "platform/systemstack.h"
#include "win32functions.h"
#include "windowspairing.h"

#include <bluetoothapis.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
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

// An inquiry's length as bthprops.cpl takes it: units of 1.28 s, rounded to the nearest, at
// least 1 and at most the 48 that BluetoothFindFirstDevice accepts (61.44 s).
UCHAR InquiryMultiplier(std::chrono::milliseconds inquiry);

class WindowsStack : public BluetoothStack
{
public:
    // inquiry: how long each radio's inquiry lasts, rounded as InquiryMultiplier rounds it.
    explicit WindowsStack(const Win32Functions& functions = Win32Functions::Real(),
                          std::chrono::milliseconds inquiry = SystemStackOptions{}.inquiry);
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
    // The inquiry's length in units of 1.28 s, as each search hands it to Windows.
    UCHAR inquiryMultiplier() const { return m_inquiryMultiplier; }

    // A search's rounds. Begun with rememberedFirst, its first round looks at the devices
    // Windows remembers (paired, or added) before any inquiry, and reports the first of the name
    // at once, as remembered. Begun without it (such a meter did not answer), a remembered device
    // that a round's inquiry did not see comes last in that round: Windows lists what it
    // remembers whether it is switched on or not, and it must not stand before a meter that
    // answers.
    void BeginSearch(bool rememberedFirst) override;
    void EndSearch() override;
    // Each radio in turn, each with an inquiry and the devices Windows remembers. The first
    // device of the name wins; its radio is named as in FindDevices.
    DeviceSearch FindDevice(std::string_view deviceName) override;
    // Every radio to its end, every device of the name once, with the first radio that reported
    // it: the radio's address ("00:1A:7D:DA:71:00"), or "radio N" in the platform's order when
    // Windows does not tell the address.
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
    enum class SearchKind
    {
        First,      // the first device of the name, after each radio's inquiry
        FirstSeen,  // the same, a remembered device the inquiry did not see in `later`
        All,        // every device of the name, after each radio's inquiry
        Remembered, // the first remembered device of the name, without an inquiry
    };
    DeviceList Search(std::string_view deviceName, SearchKind kind);
    // One radio's devices, as kind asks for them: those named wanted (none when it is null) into
    // list, each address once. False once a kind that wants one device has it.
    bool SearchRadio(HANDLE radio, std::size_t radioIndex, const std::wstring* wanted,
                     SearchKind kind, DeviceList& list, std::vector<FoundDevice>& later);
    // Hands each device a search of params' radio reports to visit, until visit answers false.
    void EnumerateDevices(std::size_t radioIndex, BLUETOOTH_DEVICE_SEARCH_PARAMS params,
                          const std::function<bool(const BLUETOOTH_DEVICE_INFO&)>& visit);
    // The remembered devices of this radio with the time Windows last saw each, asked for
    // without an inquiry.
    std::vector<std::pair<std::uint64_t, SYSTEMTIME>> RememberedLastSeen(HANDLE radio,
                                                                         std::size_t radioIndex);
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
    UCHAR m_inquiryMultiplier;
    // The search under way, between BeginSearch and EndSearch.
    struct SearchState
    {
        bool active = false;
        bool rememberedFirst = false;
        bool firstRound = false;
    };
    SearchState m_search;
};

} // namespace mmp
