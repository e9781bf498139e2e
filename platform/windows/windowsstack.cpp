#include "windowsstack.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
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

// 3 x 1.28 s = 3.84 s of inquiry on each radio.
constexpr UCHAR kInquiryMultiplier = 3;

} // namespace

WindowsStack::WindowsStack(const Win32Functions& functions) : m_functions(functions)
{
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
    return entry != nullptr;
}

void WindowsStack::BindBluetoothFunctions()
{
    if (m_module != nullptr) {
        return;
    }
    m_module = m_functions.LoadLibraryExW(L"bthprops.cpl", nullptr, kSystemFolderOnly);
    if (m_module == nullptr) {
        return;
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
    m_bound = all;
}

// Nothing of the library is called once it is released.
void WindowsStack::UnbindBluetoothFunctions()
{
    m_bound = false;
    if (m_module != nullptr) {
        m_functions.FreeLibrary(m_module);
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

DeviceSearch WindowsStack::FindDevice(std::string_view deviceName)
{
    const DeviceList list = Search(deviceName, true);
    DeviceSearch search;
    search.radioFound = list.radioFound;
    if (!list.devices.empty()) {
        search.found = true;
        search.address = list.devices.front().address;
        search.radio = list.devices.front().radio;
    }
    return search;
}

DeviceList WindowsStack::FindDevices(std::string_view deviceName)
{
    return Search(deviceName, false);
}

std::string WindowsStack::RadioName(HANDLE radio, std::size_t index) const
{
    if (m_bluetooth.BluetoothGetRadioInfo != nullptr) {
        BLUETOOTH_RADIO_INFO info;
        std::memset(&info, 0, sizeof info);
        info.dwSize = sizeof info;
        if (m_bluetooth.BluetoothGetRadioInfo(radio, &info) == ERROR_SUCCESS) {
            return BluetoothAddress(info.address.ullLong).ToString();
        }
    }
    return "radio " + std::to_string(index + 1);
}

DeviceList WindowsStack::Search(std::string_view deviceName, bool firstOnly)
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

    const BluetoothFunctions& bt = m_bluetooth;
    BLUETOOTH_FIND_RADIO_PARAMS radioParams{};
    radioParams.dwSize = sizeof radioParams;
    HANDLE radio = nullptr;
    const HBLUETOOTH_RADIO_FIND radios = bt.BluetoothFindFirstRadio(&radioParams, &radio);
    if (radios == nullptr) {
        return list;
    }
    list.radioFound = true;
    // Meters answer an inquiry only from a PC that can be found itself; the result is of no
    // matter, the search goes on either way. Asked once a radio is there: without one there is
    // nothing to make discoverable, and Wine, which has no Bluetooth, aborts a program that
    // calls these two.
    if (!bt.BluetoothIsDiscoverable(nullptr)) {
        bt.BluetoothEnableDiscovery(nullptr, TRUE);
    }
    std::size_t radioIndex = 0;
    do {
        BLUETOOTH_DEVICE_SEARCH_PARAMS params;
        std::memset(&params, 0, sizeof params);
        params.dwSize = sizeof params;
        params.fReturnRemembered = TRUE;
        params.fReturnUnknown = TRUE;
        params.fIssueInquiry = TRUE;
        params.cTimeoutMultiplier = kInquiryMultiplier;
        params.hRadio = radio;
        BLUETOOTH_DEVICE_INFO info;
        std::memset(&info, 0, sizeof info);
        info.dwSize = sizeof info;
        // Blocks for the inquiry; also returns the devices this PC remembers.
        const HBLUETOOTH_DEVICE_FIND devices = bt.BluetoothFindFirstDevice(&params, &info);
        if (devices != nullptr) {
            std::string radioName; // asked for once, when the radio has seen a meter
            do {
                const wchar_t* name = info.szName;
                const wchar_t* end = std::find(name, name + BLUETOOTH_MAX_NAME_SIZE, L'\0');
                // Exact: the same length and characters, case counting, nothing trimmed.
                if (nameValid && std::wstring_view(name, end - name) == wanted) {
                    if (radioName.empty()) {
                        radioName = RadioName(radio, radioIndex);
                    }
                    list.devices.push_back({BluetoothAddress(info.Address.ullLong), radioName});
                    if (firstOnly) {
                        bt.BluetoothFindDeviceClose(devices);
                        m_functions.CloseHandle(radio);
                        bt.BluetoothFindRadioClose(radios);
                        return list;
                    }
                }
            } while (bt.BluetoothFindNextDevice(devices, &info));
            bt.BluetoothFindDeviceClose(devices);
        }
        m_functions.CloseHandle(radio);
        ++radioIndex;
    } while (bt.BluetoothFindNextRadio(radios, &radio));
    bt.BluetoothFindRadioClose(radios);
    return list;
}

std::unique_ptr<LinkStream> WindowsStack::OpenStream(BluetoothAddress address)
{
    WSADATA data;
    if (m_functions.WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return nullptr;
    }
    const SOCKET socket = m_functions.socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    if (socket == INVALID_SOCKET) {
        m_functions.sockets.WSACleanup();
        return nullptr;
    }
    const DWORD reuse = 1;
    m_functions.setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                           sizeof reuse);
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
        m_functions.sockets.closesocket(socket);
        m_functions.sockets.WSACleanup();
        return nullptr;
    }
    return std::make_unique<WinsockStream>(socket, m_functions.sockets, true);
}

} // namespace mmp
