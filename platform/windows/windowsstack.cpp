#include "windowsstack.h"

#include "stream/linklog.h"
#include "stream/winsocksession.h"
#include "windowsfailure.h"
#include "windowslog.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <functional>
#include <string>
#include <utility>
#include <ws2bth.h>

namespace mmp {
namespace {

// The records as Windows defines them; the search and the link hand them over as they are.
static_assert(sizeof(BLUETOOTH_FIND_RADIO_PARAMS) == 4);
static_assert(sizeof(BLUETOOTH_DEVICE_INFO) == 560);
static_assert(sizeof(BLUETOOTH_DEVICE_SEARCH_PARAMS) == (sizeof(void*) == 8 ? 40 : 32),
              "a handle after seven 32-bit fields: 32 bytes in a 32-bit program, 40 in a 64-bit");
static_assert(sizeof(SOCKADDR_BTH) == 30);
static_assert(sizeof(BLUETOOTH_RADIO_INFO) == 520);

// Serial Port service class 00001101-0000-1000-8000-00805F9B34FB.
constexpr GUID kSerialPortServiceClass = {
    0x00001101, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

// BLUETOOTH_DEVICE_SEARCH_PARAMS: "the maximum value for this member is 48. When a value
// greater than 48 is used, the calling function immediately fails and returns E_INVALIDARG."
constexpr long long kInquiryUnitMs = 1280;
constexpr long long kMostInquiryUnits = 48;

// BLUETOOTH_DEVICE_INFO: "All authenticated devices are remembered"; "Not all remembered
// devices are authenticated". Either is a meter this PC knows from before.
bool IsRemembered(const BLUETOOTH_DEVICE_INFO& info)
{
    return info.fRemembered || info.fAuthenticated;
}

// stLastSeen is "the last time the device was seen": an inquiry that saw the device moves it.
// Only whether it moved counts, not what it says, which Windows does not document as UTC or
// local time.
bool SeenSince(const std::vector<std::pair<std::uint64_t, SYSTEMTIME>>& before,
               const BLUETOOTH_DEVICE_INFO& info)
{
    const auto earlier = std::find_if(before.begin(), before.end(), [&](const auto& device) {
        return device.first == info.Address.ullLong;
    });
    return earlier == before.end() ||
           std::memcmp(&earlier->second, &info.stLastSeen, sizeof(SYSTEMTIME)) != 0;
}

// A failed call in the log with its code; the caller reads the code (GetLastError,
// WSAGetLastError, or what the call returned) at once, before anything can change it.
void LogFailure(const char* what, unsigned long code)
{
    if (LinkLogEnabled()) {
        LinkLog("%s failed: error %s", what, Win32ErrorText(code).c_str());
    }
}

// A call that answers FALSE on failure, with its code in GetLastError.
void Check(BOOL done, const char* what)
{
    if (!done) {
        LogFailure(what, GetLastError());
    }
}

// An enumeration's end is ERROR_NO_MORE_ITEMS; any other code is a failure worth its line.
void CheckEnd(const char* what)
{
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_ITEMS) {
        LogFailure(what, code);
    }
}

// The devices Windows remembers, the paired ones among them, as they are: no inquiry.
BLUETOOTH_DEVICE_SEARCH_PARAMS RememberedParams(HANDLE radio)
{
    BLUETOOTH_DEVICE_SEARCH_PARAMS params;
    std::memset(&params, 0, sizeof params);
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    params.hRadio = radio;
    return params;
}

} // namespace

UCHAR InquiryMultiplier(std::chrono::milliseconds inquiry)
{
    const long long units = (inquiry.count() + kInquiryUnitMs / 2) / kInquiryUnitMs;
    return static_cast<UCHAR>(std::clamp(units, 1LL, kMostInquiryUnits));
}

WindowsStack::WindowsStack(const Win32Functions& functions, std::chrono::milliseconds inquiry)
    : m_functions(functions), m_inquiryMultiplier(InquiryMultiplier(inquiry))
{
    // A program that installed no log of its own (the window) gets the one the environment
    // switches on, the same switch as on Linux.
    if (!LinkLogInstalled()) {
        InstallWindowsLog(false);
    }
}

WindowsStack::~WindowsStack()
{
    UnbindBluetoothFunctions();
}

template <class Function> bool WindowsStack::LookUp(Function& entry, const char* name)
{
    // Through void (*)(): the one cast between function types that says "any function".
    entry = reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(m_functions.GetProcAddress(m_module, name)));
    if (entry == nullptr) {
        LogFailure((std::string("GetProcAddress ") + name).c_str(), GetLastError());
        m_missing.emplace_back(name);
    }
    return entry != nullptr;
}

void WindowsStack::BindBluetoothFunctions()
{
    if (m_module != nullptr) {
        return;
    }
    m_missing.clear();
    m_module = m_functions.LoadLibraryExW(L"bthprops.cpl", nullptr, kSystemFolderOnly);
    if (m_module == nullptr) {
        m_loadError = GetLastError();
        LogFailure("LoadLibraryExW bthprops.cpl from the system folder", m_loadError);
        return;
    }
    if (LinkLogEnabled()) {
        LinkLog("bthprops.cpl loaded from %s", Utf8FromWide(LibraryPath().wstring()).c_str());
    }
    BluetoothFunctions& bt = m_bluetooth;
    bool all = LookUp(bt.BluetoothIsDiscoverable, "BluetoothIsDiscoverable");
    all = LookUp(bt.BluetoothEnableDiscovery, "BluetoothEnableDiscovery") && all;
    all = LookUp(bt.BluetoothFindFirstRadio, "BluetoothFindFirstRadio") && all;
    all = LookUp(bt.BluetoothFindFirstDevice, "BluetoothFindFirstDevice") && all;
    all = LookUp(bt.BluetoothFindDeviceClose, "BluetoothFindDeviceClose") && all;
    all = LookUp(bt.BluetoothFindRadioClose, "BluetoothFindRadioClose") && all;
    all = LookUp(bt.BluetoothFindNextDevice, "BluetoothFindNextDevice") && all;
    all = LookUp(bt.BluetoothFindNextRadio, "BluetoothFindNextRadio") && all;
    LookUp(bt.BluetoothGetRadioInfo, "BluetoothGetRadioInfo");
    PairingFunctions& pair = m_pairingFunctions;
    bool pairing = LookUp(pair.BluetoothGetDeviceInfo, "BluetoothGetDeviceInfo");
    pairing =
        LookUp(pair.BluetoothRegisterForAuthenticationEx, "BluetoothRegisterForAuthenticationEx") &&
        pairing;
    pairing = LookUp(pair.BluetoothUnregisterAuthentication, "BluetoothUnregisterAuthentication") &&
              pairing;
    pairing =
        LookUp(pair.BluetoothAuthenticateDeviceEx, "BluetoothAuthenticateDeviceEx") && pairing;
    pairing = LookUp(pair.BluetoothSendAuthenticationResponseEx,
                     "BluetoothSendAuthenticationResponseEx") &&
              pairing;
    m_pairingBound = all && pairing;
    m_bound = all;
    if (!all) {
        LinkLog("bthprops.cpl lacks an entry point: no search");
    }
}

// Nothing of the library is called once it is released.
void WindowsStack::UnbindBluetoothFunctions()
{
    m_bound = false;
    m_pairingBound = false;
    if (m_module != nullptr) {
        Check(m_functions.FreeLibrary(m_module), "FreeLibrary bthprops.cpl");
        m_module = nullptr;
    }
}

bool WindowsStack::BluetoothBound() const
{
    return m_bound;
}

std::filesystem::path WindowsStack::LibraryPath() const
{
    if (m_module == nullptr) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            m_functions.GetModuleFileNameW(m_module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        // A path cut to the buffer's size comes back with the buffer's length.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool WindowsStack::LibraryInSystemFolder() const
{
    const std::filesystem::path library = LibraryPath();
    wchar_t folder[MAX_PATH];
    const UINT length = m_functions.GetSystemDirectoryW(folder, MAX_PATH);
    if (library.empty() || length == 0 || length >= MAX_PATH) {
        return false;
    }
    // Windows' folder names ignore case.
    const auto lower = [](std::wstring text) {
        std::transform(text.begin(), text.end(), text.begin(), ::towlower);
        return text;
    };
    return lower(library.parent_path().wstring()) == lower(std::wstring(folder, length));
}

void WindowsStack::BeginSearch(bool rememberedFirst)
{
    m_search = {true, rememberedFirst, true};
}

void WindowsStack::EndSearch()
{
    m_search = {};
}

DeviceSearch WindowsStack::FindDevice(std::string_view deviceName)
{
    DeviceSearch search;
    // A meter paired before is tried at once, without waiting for an inquiry.
    if (std::exchange(m_search.firstRound, false) && m_search.rememberedFirst) {
        const DeviceList remembered = Search(deviceName, SearchKind::Remembered);
        search.radioFound = remembered.radioFound;
        if (!remembered.devices.empty() || !remembered.radioFound) {
            search.found = !remembered.devices.empty();
            if (search.found) {
                search.remembered = true;
                search.address = remembered.devices.front().address;
                search.radio = remembered.devices.front().radio;
            }
            return search;
        }
    }
    const bool passOver = m_search.active && !m_search.rememberedFirst;
    const DeviceList list =
        Search(deviceName, passOver ? SearchKind::FirstSeen : SearchKind::First);
    search.radioFound = list.radioFound;
    if (!list.devices.empty()) {
        search.found = true;
        search.address = list.devices.front().address;
        search.radio = list.devices.front().radio;
    }
    return search;
}

WindowsStack::Radios WindowsStack::FindRadios()
{
    Radios found;
    if (m_bound) {
        ForEachRadio(
            [&](HANDLE radio, std::size_t index) {
                found.names.push_back(RadioName(radio, index));
                return true;
            },
            found.error);
    }
    return found;
}

bool WindowsStack::ForEachRadio(const std::function<bool(HANDLE, std::size_t)>& visit,
                                unsigned long& error)
{
    const BluetoothFunctions& bt = m_bluetooth;
    BLUETOOTH_FIND_RADIO_PARAMS radioParams{};
    radioParams.dwSize = sizeof radioParams;
    HANDLE radio = nullptr;
    const HBLUETOOTH_RADIO_FIND radios = bt.BluetoothFindFirstRadio(&radioParams, &radio);
    if (radios == nullptr) {
        // ERROR_NO_MORE_ITEMS: no radio; anything else says why none could be asked for.
        error = GetLastError();
        LogFailure("BluetoothFindFirstRadio (no radio)", error);
        return false;
    }
    bool more = true;
    for (std::size_t index = 0; more; ++index) {
        more = visit(radio, index);
        Check(m_functions.CloseHandle(radio), "CloseHandle of a radio");
        if (more && !bt.BluetoothFindNextRadio(radios, &radio)) {
            CheckEnd("BluetoothFindNextRadio");
            more = false;
        }
    }
    Check(bt.BluetoothFindRadioClose(radios), "BluetoothFindRadioClose");
    return true;
}

DeviceList WindowsStack::FindDevices(std::string_view deviceName)
{
    return Search(deviceName, SearchKind::All);
}

std::string WindowsStack::RadioName(HANDLE radio, std::size_t index) const
{
    if (m_bluetooth.BluetoothGetRadioInfo != nullptr) {
        BLUETOOTH_RADIO_INFO info;
        std::memset(&info, 0, sizeof info);
        info.dwSize = sizeof info;
        const DWORD result = m_bluetooth.BluetoothGetRadioInfo(radio, &info);
        if (result == ERROR_SUCCESS) {
            return BluetoothAddress(info.address.ullLong).ToString();
        }
        LogFailure("BluetoothGetRadioInfo", result);
    }
    return "radio " + std::to_string(index + 1);
}

DeviceList WindowsStack::Search(std::string_view deviceName, SearchKind kind)
{
    DeviceList list;
    if (!m_bound) {
        return list;
    }
    // The wanted name in UTF-16, as Windows gives the devices' names. A name that is not UTF-8
    // matches no device; the radios are searched all the same.
    std::wstring wanted(deviceName.size(), L'\0');
    const int length =
        deviceName.empty()
            ? 0
            : m_functions.MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, deviceName.data(),
                                              static_cast<int>(deviceName.size()), wanted.data(),
                                              static_cast<int>(wanted.size()));
    const bool nameValid = length > 0 || deviceName.empty();
    wanted.resize(static_cast<std::size_t>(std::max(length, 0)));

    std::vector<FoundDevice> later;
    unsigned long error = 0;
    ForEachRadio(
        [&](HANDLE radio, std::size_t index) {
            if (index == 0) {
                list.radioFound = true;
            }
            if (index == 0 && kind != SearchKind::Remembered) {
                // Meters answer an inquiry only from a PC that can be found itself; the result
                // is of no matter, the search goes on either way. Asked once a radio is there:
                // without one there is nothing to make discoverable, and Wine, which has no
                // Bluetooth, aborts a program that calls these two.
                if (!m_bluetooth.BluetoothIsDiscoverable(nullptr)) {
                    LinkLog("this PC is not discoverable: switching discovery on");
                    Check(m_bluetooth.BluetoothEnableDiscovery(nullptr, TRUE),
                          "BluetoothEnableDiscovery");
                }
            }
            return SearchRadio(radio, index, nameValid ? &wanted : nullptr, kind, list, later);
        },
        error);
    // The round's end: a remembered meter that no inquiry saw, when nothing else answered.
    if (list.devices.empty() && !later.empty()) {
        LinkLog("search: only a remembered meter that no inquiry saw");
        list.devices.push_back(later.front());
    }
    return list;
}

void WindowsStack::EnumerateDevices(std::size_t radioIndex, BLUETOOTH_DEVICE_SEARCH_PARAMS params,
                                    const std::function<bool(const BLUETOOTH_DEVICE_INFO&)>& visit)
{
    const BluetoothFunctions& bt = m_bluetooth;
    BLUETOOTH_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    // Blocks for the inquiry, if one is asked for.
    const HBLUETOOTH_DEVICE_FIND devices = bt.BluetoothFindFirstDevice(&params, &info);
    if (devices == nullptr) {
        // ERROR_NO_MORE_ITEMS: the radio saw no device and remembers none.
        const DWORD code = GetLastError();
        if (LinkLogEnabled()) {
            LinkLog("radio %zu: BluetoothFindFirstDevice: no device, error %s", radioIndex + 1,
                    Win32ErrorText(code).c_str());
        }
        return;
    }
    bool more = true;
    while (more) {
        more = visit(info);
        if (more && !bt.BluetoothFindNextDevice(devices, &info)) {
            CheckEnd("BluetoothFindNextDevice");
            more = false;
        }
    }
    Check(bt.BluetoothFindDeviceClose(devices), "BluetoothFindDeviceClose");
}

std::vector<std::pair<std::uint64_t, SYSTEMTIME>>
WindowsStack::RememberedLastSeen(HANDLE radio, std::size_t radioIndex)
{
    std::vector<std::pair<std::uint64_t, SYSTEMTIME>> devices;
    EnumerateDevices(radioIndex, RememberedParams(radio), [&](const BLUETOOTH_DEVICE_INFO& info) {
        devices.emplace_back(info.Address.ullLong, info.stLastSeen);
        return true;
    });
    return devices;
}

bool WindowsStack::SearchRadio(HANDLE radio, std::size_t radioIndex, const std::wstring* wanted,
                               SearchKind kind, DeviceList& list, std::vector<FoundDevice>& later)
{
    // For FirstSeen: when Windows saw each remembered device before this inquiry.
    const auto before = kind == SearchKind::FirstSeen
                            ? RememberedLastSeen(radio, radioIndex)
                            : std::vector<std::pair<std::uint64_t, SYSTEMTIME>>{};
    BLUETOOTH_DEVICE_SEARCH_PARAMS params = RememberedParams(radio);
    if (kind != SearchKind::Remembered) {
        // Also returns the devices this PC remembers, whether the inquiry saw them or not.
        params.fReturnAuthenticated = FALSE;
        params.fReturnUnknown = TRUE;
        params.fIssueInquiry = TRUE;
        params.cTimeoutMultiplier = m_inquiryMultiplier;
    }
    const bool one = kind != SearchKind::All;
    bool done = false;
    std::string radioName; // asked for once, when the radio has seen a meter
    EnumerateDevices(radioIndex, params, [&](const BLUETOOTH_DEVICE_INFO& info) {
        const wchar_t* name = info.szName;
        const wchar_t* end = std::find(name, name + BLUETOOTH_MAX_NAME_SIZE, L'\0');
        const BluetoothAddress address(info.Address.ullLong);
        if (LinkLogEnabled()) {
            LinkLog("radio %zu: device %s \"%s\"%s", radioIndex + 1, address.ToString().c_str(),
                    Utf8FromWide(std::wstring_view(name, end - name)).c_str(),
                    IsRemembered(info) ? ", remembered" : "");
        }
        // Exact: the same length and characters, case counting, nothing trimmed.
        if (wanted == nullptr || std::wstring_view(name, end - name) != *wanted ||
            (kind == SearchKind::Remembered && !IsRemembered(info))) {
            return true;
        }
        // One entry per meter: a device may be reported twice, by one radio or by two.
        const auto same = [&](const FoundDevice& device) { return device.address == address; };
        if (std::any_of(list.devices.begin(), list.devices.end(), same)) {
            return true;
        }
        if (radioName.empty()) {
            radioName = RadioName(radio, radioIndex);
        }
        if (kind == SearchKind::FirstSeen && IsRemembered(info) && !SeenSince(before, info)) {
            if (LinkLogEnabled()) {
                LinkLog("radio %zu: %s not seen by the inquiry: tried last", radioIndex + 1,
                        address.ToString().c_str());
            }
            if (std::none_of(later.begin(), later.end(), same)) {
                later.push_back({address, radioName});
            }
            return true;
        }
        list.devices.push_back({address, radioName});
        done = one;
        return !done;
    });
    return !done;
}

std::unique_ptr<LinkStream> WindowsStack::OpenStream(BluetoothAddress address)
{
    m_openFailure = ConnectFailure::Unknown;
    // The stream holds the session; on a failure it ends here.
    WinsockSession session = WinsockSession::Start(m_functions.WSAStartup, m_functions.WSACleanup);
    if (!session.started()) {
        LogFailure("WSAStartup 2.2", static_cast<unsigned long>(session.error()));
        return nullptr;
    }
    // Paired first, on the first radio (Windows' stack drives one radio), so that a PIN is
    // asked by this program; the connect below then only authenticates with the bond.
    bool pairedBefore = false;
    if (m_pairingBound) {
        // Without a radio there is nothing to pair on; the connect says why.
        m_openFailure = ConnectFailure::None;
        unsigned long error = 0;
        ForEachRadio(
            [&](HANDLE radio, std::size_t) {
                const WindowsPairing::Outcome paired =
                    m_pairing.Pair(radio, address, m_pinQuestion);
                m_openFailure = paired.failure;
                pairedBefore = paired.pairedBefore;
                return false;
            },
            error);
        if (m_openFailure != ConnectFailure::None) {
            LinkLog("not paired with %s: %s", address.ToString().c_str(),
                    std::string(ConnectFailureName(m_openFailure)).c_str());
            return nullptr;
        }
        m_openFailure = ConnectFailure::Unknown;
    }
    const SOCKET socket = m_functions.socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    if (socket == INVALID_SOCKET) {
        const int code = WSAGetLastError();
        LogFailure("socket AF_BTH RFCOMM", static_cast<unsigned long>(code));
        m_openFailure = ConnectFailureOfSocket(code);
        return nullptr;
    }
    const DWORD on = 1;
    // Neither result changes anything; a failure is only written down.
    if (m_functions.setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                               sizeof on) == SOCKET_ERROR) {
        LogFailure("setsockopt SO_REUSEADDR", static_cast<unsigned long>(WSAGetLastError()));
    }
    // An authenticated link: the meter's Serial Port service takes no other.
    if (m_functions.setsockopt(socket, SOL_RFCOMM, static_cast<int>(SO_BTH_AUTHENTICATE),
                               reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
        LogFailure("setsockopt SO_BTH_AUTHENTICATE", static_cast<unsigned long>(WSAGetLastError()));
    }
    // Port 0 with the service class: Windows finds the Serial Port service's channel on the
    // meter by a service discovery query.
    SOCKADDR_BTH meter;
    std::memset(&meter, 0, sizeof meter);
    meter.addressFamily = AF_BTH;
    meter.btAddr = address.value();
    meter.serviceClassId = kSerialPortServiceClass;
    meter.port = 0;
    if (m_functions.connect(socket, reinterpret_cast<const sockaddr*>(&meter), sizeof meter) ==
        SOCKET_ERROR) {
        const int code = WSAGetLastError();
        LogFailure(("connect to " + address.ToString() + ", Serial Port service").c_str(),
                   static_cast<unsigned long>(code));
        m_openFailure = ConnectFailureOfConnect(code, pairedBefore);
        m_functions.sockets.closesocket(socket);
        return nullptr;
    }
    m_openFailure = ConnectFailure::None;
    return std::make_unique<WinsockStream>(socket, m_functions.sockets, std::move(session));
}

} // namespace mmp
