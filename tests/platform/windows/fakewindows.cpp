#include "fakewindows.h"

#include "platform/windows/windowsstack.h"
#include "stream/loopback.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>
#include <ws2bth.h>
#include <ws2tcpip.h>

namespace mmp::test {
namespace {

FakeWindows* g_windows = nullptr;

const auto kModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x4000});
const auto kRadioFind = reinterpret_cast<HBLUETOOTH_RADIO_FIND>(std::uintptr_t{0x5000});
const auto kRegistration =
    reinterpret_cast<HBLUETOOTH_AUTHENTICATION_REGISTRATION>(std::uintptr_t{0x7000});
constexpr std::uintptr_t kRadioHandles = 0x1000;
constexpr std::uintptr_t kDeviceFinds = 0x6000;

HANDLE RadioHandle(std::size_t index)
{
    return reinterpret_cast<HANDLE>(kRadioHandles + index);
}

std::size_t RadioIndex(HANDLE radio)
{
    return reinterpret_cast<std::uintptr_t>(radio) - kRadioHandles;
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (const wchar_t c : text) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return narrow;
}

} // namespace

std::string RadioName(std::size_t index)
{
    return "radio " + std::to_string(index + 1);
}

// The fake functions, with the lock held while they touch the PC.
struct FakeWindows::Internal
{
    static FakeWindows& Pc()
    {
        assert(g_windows != nullptr);
        return *g_windows;
    }
    static void Log(FakeWindows& pc, std::string line) { pc.m_calls.push_back(std::move(line)); }

    // ---- kernel32 ----

    static HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        std::string line = "LoadLibraryExW " + Narrow(name);
        if (file != nullptr) {
            line += " with a file";
        }
        char text[32];
        std::snprintf(text, sizeof text, " 0x%lX", static_cast<unsigned long>(flags));
        line += flags == LOAD_LIBRARY_SEARCH_SYSTEM32 ? " LOAD_LIBRARY_SEARCH_SYSTEM32" : text;
        Log(pc, line);
        if (!pc.libraryPresent) {
            ::SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return kModule;
    }

    static DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        if (module != kModule) {
            ::SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // As Windows does: a path cut to the buffer's size, its last character the zero.
        const std::wstring full = pc.libraryFolder + L"\\bthprops.cpl";
        const std::size_t copied = std::min<std::size_t>(full.size(), size - 1);
        std::wmemcpy(path, full.data(), copied);
        path[copied] = L'\0';
        return full.size() < size ? static_cast<DWORD>(full.size()) : size;
    }

    static UINT WINAPI GetSystemDirectoryW(LPWSTR folder, UINT size)
    {
        const std::wstring system = L"C:\\Windows\\System32";
        if (system.size() + 1 > size) {
            return static_cast<UINT>(system.size() + 1);
        }
        std::wmemcpy(folder, system.c_str(), system.size() + 1);
        return static_cast<UINT>(system.size());
    }

    static FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, std::string("GetProcAddress ") + name);
        if (module != kModule || pc.missingEntryPoint == name) {
            ::SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        // The fakes have the entry points' exact types, or this does not compile.
        const auto entry = []<class Entry, class Table>(Entry Table::*,
                                                        std::type_identity_t<Entry> function) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
        };
        const std::string_view wanted = name;
        if (wanted == "BluetoothIsDiscoverable") {
            return entry(&BluetoothFunctions::BluetoothIsDiscoverable, &IsDiscoverable);
        }
        if (wanted == "BluetoothEnableDiscovery") {
            return entry(&BluetoothFunctions::BluetoothEnableDiscovery, &EnableDiscovery);
        }
        if (wanted == "BluetoothFindFirstRadio") {
            return entry(&BluetoothFunctions::BluetoothFindFirstRadio, &FindFirstRadio);
        }
        if (wanted == "BluetoothFindFirstDevice") {
            return entry(&BluetoothFunctions::BluetoothFindFirstDevice, &FindFirstDevice);
        }
        if (wanted == "BluetoothFindDeviceClose") {
            return entry(&BluetoothFunctions::BluetoothFindDeviceClose, &FindDeviceClose);
        }
        if (wanted == "BluetoothFindRadioClose") {
            return entry(&BluetoothFunctions::BluetoothFindRadioClose, &FindRadioClose);
        }
        if (wanted == "BluetoothFindNextDevice") {
            return entry(&BluetoothFunctions::BluetoothFindNextDevice, &FindNextDevice);
        }
        if (wanted == "BluetoothFindNextRadio") {
            return entry(&BluetoothFunctions::BluetoothFindNextRadio, &FindNextRadio);
        }
        if (wanted == "BluetoothGetRadioInfo") {
            return entry(&BluetoothFunctions::BluetoothGetRadioInfo, &GetRadioInfo);
        }
        if (!pc.pairingExported) {
            ::SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        if (wanted == "BluetoothGetDeviceInfo") {
            return entry(&PairingFunctions::BluetoothGetDeviceInfo, &GetDeviceInfo);
        }
        if (wanted == "BluetoothRegisterForAuthenticationEx") {
            return entry(&PairingFunctions::BluetoothRegisterForAuthenticationEx,
                         &RegisterForAuthenticationEx);
        }
        if (wanted == "BluetoothUnregisterAuthentication") {
            return entry(&PairingFunctions::BluetoothUnregisterAuthentication,
                         &UnregisterAuthentication);
        }
        if (wanted == "BluetoothAuthenticateDeviceEx") {
            return entry(&PairingFunctions::BluetoothAuthenticateDeviceEx, &AuthenticateDeviceEx);
        }
        if (wanted == "BluetoothSendAuthenticationResponseEx") {
            return entry(&PairingFunctions::BluetoothSendAuthenticationResponseEx,
                         &SendAuthenticationResponseEx);
        }
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }

    static BOOL WINAPI FreeLibrary(HMODULE module)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, module == kModule ? "FreeLibrary" : "FreeLibrary of something else");
        return TRUE;
    }

    static BOOL WINAPI CloseHandle(HANDLE handle)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "CloseHandle " + RadioName(RadioIndex(handle)));
        --pc.m_openHandles;
        return TRUE;
    }

    // ---- bthprops.cpl ----

    static BOOL WINAPI IsDiscoverable(HANDLE radio)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, radio == nullptr ? "BluetoothIsDiscoverable all" : "BluetoothIsDiscoverable one");
        return pc.discoverable;
    }

    static BOOL WINAPI EnableDiscovery(HANDLE radio, BOOL enabled)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, std::string("BluetoothEnableDiscovery ") + (radio == nullptr ? "all" : "one") +
                    (enabled ? " on" : " off"));
        if (pc.enableDiscoveryFails) {
            ::SetLastError(ERROR_NOT_READY);
            return FALSE;
        }
        pc.discoverable = enabled;
        return TRUE;
    }

    static HBLUETOOTH_RADIO_FIND WINAPI FindFirstRadio(BLUETOOTH_FIND_RADIO_PARAMS* params,
                                                       HANDLE* radio)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        pc.m_radioSearchSizes.push_back(params->dwSize);
        if (pc.radios.empty()) {
            Log(pc, "BluetoothFindFirstRadio -> none");
            // What Wine answers: it has no Bluetooth.
            ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return nullptr;
        }
        Log(pc, "BluetoothFindFirstRadio -> " + RadioName(0));
        pc.m_radioCursor = 0;
        *radio = RadioHandle(0);
        pc.m_openHandles += 2; // the enumeration and the radio
        return kRadioFind;
    }

    static BOOL WINAPI FindNextRadio(HBLUETOOTH_RADIO_FIND find, HANDLE* radio)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        if (find != kRadioFind || pc.m_radioCursor + 1 >= pc.radios.size()) {
            Log(pc, "BluetoothFindNextRadio -> end");
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        ++pc.m_radioCursor;
        Log(pc, "BluetoothFindNextRadio -> " + RadioName(pc.m_radioCursor));
        *radio = RadioHandle(pc.m_radioCursor);
        ++pc.m_openHandles;
        return TRUE;
    }

    static BOOL WINAPI FindRadioClose(HBLUETOOTH_RADIO_FIND find)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, find == kRadioFind ? "BluetoothFindRadioClose" : "BluetoothFindRadioClose ?");
        --pc.m_openHandles;
        return TRUE;
    }

    // As Windows documents it: ERROR_REVISION_MISMATCH for a record of another size.
    static DWORD WINAPI GetRadioInfo(HANDLE radio, BLUETOOTH_RADIO_INFO* info)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        const std::size_t index = RadioIndex(radio);
        Log(pc, "BluetoothGetRadioInfo " + RadioName(index));
        if (info == nullptr || index >= pc.radios.size()) {
            return ERROR_INVALID_PARAMETER;
        }
        if (info->dwSize != sizeof(BLUETOOTH_RADIO_INFO)) {
            return ERROR_REVISION_MISMATCH;
        }
        if (pc.radios[index].address == 0) {
            return ERROR_GEN_FAILURE;
        }
        info->address.ullLong = pc.radios[index].address;
        return ERROR_SUCCESS;
    }

    static void Fill(const FakeDevice& device, BLUETOOTH_DEVICE_INFO* info,
                     const SYSTEMTIME& lastSeen = {})
    {
        const DWORD size = info->dwSize;
        std::memset(info, 0, sizeof *info);
        info->dwSize = size;
        info->Address.ullLong = device.address;
        // "All authenticated devices are remembered" (BLUETOOTH_DEVICE_INFO).
        info->fRemembered = device.remembered || device.authenticated;
        info->fAuthenticated = device.authenticated;
        info->stLastSeen = lastSeen;
        std::wmemcpy(info->szName, device.name.data(),
                     std::min<std::size_t>(device.name.size(), BLUETOOTH_MAX_NAME_SIZE));
    }

    static SYSTEMTIME Time(std::uint64_t clock)
    {
        FILETIME file;
        file.dwLowDateTime = static_cast<DWORD>(clock);
        file.dwHighDateTime = static_cast<DWORD>(clock >> 32);
        SYSTEMTIME time{};
        ::FileTimeToSystemTime(&file, &time);
        return time;
    }

    // What BLUETOOTH_DEVICE_SEARCH_PARAMS asks for: the devices "the search should return" by
    // each flag, remembered ones whether they are switched on or not; an unknown device only
    // once an inquiry has seen it. fIssueInquiry: "a new inquiry should be issued", which sees
    // the devices switched on and lasts cTimeoutMultiplier x 1.28 s of the PC's clock.
    static HBLUETOOTH_DEVICE_FIND WINAPI FindFirstDevice(BLUETOOTH_DEVICE_SEARCH_PARAMS* params,
                                                         BLUETOOTH_DEVICE_INFO* info)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        pc.m_deviceSearches.push_back(*params);
        pc.m_infoSizes.push_back(info->dwSize);
        const std::size_t radio = RadioIndex(params->hRadio);
        const std::string prefix = "BluetoothFindFirstDevice " + RadioName(radio) +
                                   (params->fIssueInquiry ? "" : " remembered") + " -> ";
        // BluetoothFindFirstDevice: ERROR_REVISION_MISMATCH for a record of another size.
        if (params->dwSize != sizeof *params || info->dwSize != sizeof *info) {
            Log(pc, prefix + "size mismatch");
            ::SetLastError(ERROR_REVISION_MISMATCH);
            return nullptr;
        }
        // "When a value greater than 48 is used, the calling function immediately fails and
        // returns E_INVALIDARG."
        if (params->cTimeoutMultiplier > 48) {
            Log(pc, prefix + "E_INVALIDARG");
            ::SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        pc.m_deviceFinds.resize(pc.radios.size());
        pc.m_deviceCursors.resize(pc.radios.size());
        pc.m_lastSeen.resize(pc.radios.size());
        if (radio >= pc.radios.size()) {
            Log(pc, prefix + "none");
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return nullptr;
        }
        const std::vector<FakeDevice>& devices = pc.radios[radio].devices;
        std::vector<SYSTEMTIME>& lastSeen = pc.m_lastSeen[radio];
        lastSeen.resize(devices.size());
        if (params->fIssueInquiry) {
            pc.m_clock += params->cTimeoutMultiplier * 12'800'000ULL;
            for (std::size_t i = 0; i < devices.size(); ++i) {
                if (devices[i].switchedOn) {
                    lastSeen[i] = Time(pc.m_clock);
                }
            }
        }
        std::vector<std::size_t>& found = pc.m_deviceFinds[radio];
        found.clear();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const FakeDevice& device = devices[i];
            const bool remembered = device.remembered || device.authenticated;
            const bool seen = lastSeen[i].wYear != 0;
            if ((params->fReturnAuthenticated && device.authenticated) ||
                (params->fReturnRemembered && remembered) ||
                (params->fReturnUnknown && !remembered && seen)) {
                found.push_back(i);
            }
        }
        if (found.empty()) {
            Log(pc, prefix + "none");
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return nullptr;
        }
        Log(pc, prefix + Narrow(devices[found.front()].name));
        Fill(devices[found.front()], info, lastSeen[found.front()]);
        pc.m_deviceCursors[radio] = 0;
        ++pc.m_openHandles;
        return reinterpret_cast<HBLUETOOTH_DEVICE_FIND>(kDeviceFinds + radio);
    }

    static BOOL WINAPI FindNextDevice(HBLUETOOTH_DEVICE_FIND find, BLUETOOTH_DEVICE_INFO* info)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        const std::size_t radio = reinterpret_cast<std::uintptr_t>(find) - kDeviceFinds;
        std::size_t& cursor = pc.m_deviceCursors.at(radio);
        const std::vector<std::size_t>& found = pc.m_deviceFinds.at(radio);
        if (cursor + 1 >= found.size()) {
            Log(pc, "BluetoothFindNextDevice -> end");
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        const std::size_t index = found[++cursor];
        const FakeDevice& device = pc.radios.at(radio).devices.at(index);
        Log(pc, "BluetoothFindNextDevice -> " + Narrow(device.name));
        Fill(device, info, pc.m_lastSeen[radio][index]);
        return TRUE;
    }

    static BOOL WINAPI FindDeviceClose(HBLUETOOTH_DEVICE_FIND find)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        const std::size_t radio = reinterpret_cast<std::uintptr_t>(find) - kDeviceFinds;
        Log(pc, "BluetoothFindDeviceClose " + RadioName(radio));
        --pc.m_openHandles;
        return TRUE;
    }

    // ---- bthprops.cpl: pairing ----

    // A device other than the meter behind the loopback port, as the radio knows it: "the
    // Bluetooth device must have been previously identified through a successful device
    // inquiry" (BluetoothGetDeviceInfo), or be one Windows remembers.
    static DWORD KnownDevice(std::size_t radio, BLUETOOTH_DEVICE_INFO* info)
    {
        FakeWindows& pc = *g_windows;
        if (radio >= pc.radios.size()) {
            return ERROR_NOT_FOUND;
        }
        const std::vector<FakeDevice>& devices = pc.radios[radio].devices;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const SYSTEMTIME lastSeen =
                radio < pc.m_lastSeen.size() && i < pc.m_lastSeen[radio].size()
                    ? pc.m_lastSeen[radio][i]
                    : SYSTEMTIME{};
            if (devices[i].address == info->Address.ullLong &&
                (devices[i].remembered || devices[i].authenticated || lastSeen.wYear != 0)) {
                Fill(devices[i], info, lastSeen);
                return ERROR_SUCCESS;
            }
        }
        return ERROR_NOT_FOUND;
    }

    // As Microsoft documents it: dwSize and Address in; ERROR_REVISION_MISMATCH for a record of
    // another size, ERROR_NOT_FOUND for a device the radio does not know.
    static DWORD WINAPI GetDeviceInfo(HANDLE radio, BLUETOOTH_DEVICE_INFO* info)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "BluetoothGetDeviceInfo " + RadioName(RadioIndex(radio)) + " " +
                    BluetoothAddress(info->Address.ullLong).ToString());
        if (info->dwSize != sizeof(BLUETOOTH_DEVICE_INFO)) {
            return ERROR_REVISION_MISMATCH;
        }
        if (info->Address.ullLong != pc.meterAddress || pc.meterAddress == 0) {
            return KnownDevice(RadioIndex(radio), info);
        }
        Fill(FakeDevice{L"Velmor-DLMX20k", pc.meterAddress}, info);
        info->fAuthenticated = pc.meterPaired;
        info->fRemembered = pc.meterPaired;
        return ERROR_SUCCESS;
    }

    // The Address of the record names the one device whose questions come to the callback.
    static HRESULT WINAPI RegisterForAuthenticationEx(
        const BLUETOOTH_DEVICE_INFO* device, HBLUETOOTH_AUTHENTICATION_REGISTRATION* handle,
        PFN_AUTHENTICATION_CALLBACK_EX callback, PVOID context)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "BluetoothRegisterForAuthenticationEx " +
                    BluetoothAddress(device->Address.ullLong).ToString());
        pc.m_authenticationCallback = callback;
        pc.m_authenticationContext = context;
        pc.m_authenticationAddress = device->Address.ullLong;
        *handle = kRegistration;
        return ERROR_SUCCESS;
    }

    static BOOL WINAPI UnregisterAuthentication(HBLUETOOTH_AUTHENTICATION_REGISTRATION handle)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, handle == kRegistration ? "BluetoothUnregisterAuthentication"
                                        : "BluetoothUnregisterAuthentication ?");
        pc.m_authenticationCallback = nullptr;
        return TRUE;
    }

    // Microsoft: a device marked authenticated already gives ERROR_NO_MORE_ITEMS; with a
    // callback registered for the device no window is shown and the callback is asked, from a
    // thread of Windows' own, while this call waits; without one Windows shows its pairing
    // window; a cancelled question gives ERROR_CANCELLED. What a refused PIN or a device that
    // does not answer gives, Microsoft does not say: here ERROR_NOT_AUTHENTICATED and
    // ERROR_TIMEOUT, and the stack may not rely on either.
    static HRESULT WINAPI AuthenticateDeviceEx(HWND, HANDLE radio, BLUETOOTH_DEVICE_INFO* device,
                                               PBLUETOOTH_OOB_DATA_INFO oob,
                                               BLUETOOTH_AUTHENTICATION_REQUIREMENTS requirement)
    {
        FakeWindows& pc = Pc();
        std::unique_lock lock(pc.m_mutex);
        Log(pc, "BluetoothAuthenticateDeviceEx " + RadioName(RadioIndex(radio)) + " " +
                    BluetoothAddress(device->Address.ullLong).ToString() +
                    (oob != nullptr ? " with OOB data" : "") + " requirement " +
                    std::to_string(static_cast<int>(requirement)));
        if (device->Address.ullLong != pc.meterAddress || pc.meterPort == 0) {
            return ERROR_TIMEOUT;
        }
        if (pc.meterPaired) {
            return ERROR_NO_MORE_ITEMS;
        }
        if (pc.m_authenticationCallback == nullptr ||
            pc.m_authenticationAddress != device->Address.ullLong) {
            Log(pc, "Windows' pairing window");
            if (pc.pairingWindowPin.empty() || pc.pairingWindowPin != pc.meterPin) {
                return ERROR_CANCELLED;
            }
            pc.meterPaired = true;
            pc.meterLostPairing = false;
            return ERROR_SUCCESS;
        }
        BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS params;
        std::memset(&params, 0, sizeof params);
        Fill(FakeDevice{L"Velmor-DLMX20k", pc.meterAddress}, &params.deviceInfo);
        params.deviceInfo.dwSize = sizeof params.deviceInfo;
        if (pc.meterPin.empty()) {
            params.authenticationMethod = BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON;
            params.ioCapability = pc.meterCompares ? BLUETOOTH_IO_CAPABILITY_DISPLAYYESNO
                                                   : BLUETOOTH_IO_CAPABILITY_NOINPUTNOOUTPUT;
            params.authenticationRequirements = MITMProtectionNotRequiredBonding;
            params.Numeric_Value = 482915;
        } else {
            params.authenticationMethod = BLUETOOTH_AUTHENTICATION_METHOD_LEGACY;
            params.ioCapability = BLUETOOTH_IO_CAPABILITY_UNDEFINED;
            params.authenticationRequirements = MITMProtectionNotDefined;
        }
        pc.m_answerGiven = false;
        pc.m_answerAccepted = false;
        const PFN_AUTHENTICATION_CALLBACK_EX callback = pc.m_authenticationCallback;
        void* const context = pc.m_authenticationContext;
        lock.unlock();
        std::thread windows([&] { callback(context, &params); });
        windows.join();
        lock.lock();
        if (!pc.m_answerGiven) {
            return ERROR_TIMEOUT;
        }
        if (!pc.m_answerAccepted) {
            return pc.m_pairingAnswers.back() == "declined" ? ERROR_CANCELLED
                                                            : ERROR_NOT_AUTHENTICATED;
        }
        pc.meterPaired = true;
        pc.meterLostPairing = false;
        return ERROR_SUCCESS;
    }

    // Microsoft: the answer to a pending question; ERROR_CANCELLED when the device denied it,
    // E_FAIL when the device failed the authentication.
    static HRESULT WINAPI SendAuthenticationResponseEx(HANDLE radio,
                                                       PBLUETOOTH_AUTHENTICATE_RESPONSE response)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "BluetoothSendAuthenticationResponseEx " + RadioName(RadioIndex(radio)));
        pc.m_answerGiven = true;
        std::string answer = "declined";
        if (!response->negativeResponse) {
            if (response->authMethod == BLUETOOTH_AUTHENTICATION_METHOD_LEGACY) {
                answer.assign(reinterpret_cast<const char*>(response->pinInfo.pin),
                              std::min<std::size_t>(response->pinInfo.pinLength, BTH_MAX_PIN_SIZE));
            } else {
                answer = "confirmed";
            }
        }
        pc.m_pairingAnswers.push_back(answer);
        if (response->negativeResponse) {
            return ERROR_SUCCESS;
        }
        pc.m_answerAccepted = pc.meterPin.empty() ? answer == "confirmed" : answer == pc.meterPin;
        return pc.m_answerAccepted ? ERROR_SUCCESS : E_FAIL;
    }

    // ---- Windows Sockets ----

    static int WSAAPI WSAStartup(WORD version, LPWSADATA data)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "WSAStartup " + std::to_string(LOBYTE(version)) + "." +
                    std::to_string(HIBYTE(version)));
        if (pc.wsaStartupError != 0) {
            return pc.wsaStartupError;
        }
        const int result = ::WSAStartup(version, data);
        pc.m_starts += result == 0 ? 1 : 0;
        return result;
    }

    static int WSAAPI WSACleanup()
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "WSACleanup");
        ++pc.m_cleanups;
        return ::WSACleanup();
    }

    static SOCKET WSAAPI Socket(int family, int type, int protocol)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "socket " + std::to_string(family) + " " + std::to_string(type) + " " +
                    std::to_string(protocol));
        if (pc.socketFails) {
            ::WSASetLastError(WSAEPROTONOSUPPORT);
            return INVALID_SOCKET;
        }
        return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }

    static int WSAAPI SetSockOpt(SOCKET socket, int level, int name, const char* value, int length)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        std::string line = "setsockopt";
        line += level == SOL_SOCKET   ? " SOL_SOCKET"
                : level == SOL_RFCOMM ? " SOL_RFCOMM"
                                      : " level " + std::to_string(level);
        line += name == SO_REUSEADDR ? " SO_REUSEADDR"
                : static_cast<unsigned>(name) == SO_BTH_AUTHENTICATE
                    ? " SO_BTH_AUTHENTICATE"
                    : " option " + std::to_string(name);
        if (length == 4) {
            std::int32_t number = 0;
            std::memcpy(&number, value, 4);
            line += " " + std::to_string(number);
        } else {
            line += " of " + std::to_string(length) + " bytes";
        }
        Log(pc, line);
        // The loopback socket has no RFCOMM level: what Windows would do with it is kept here.
        if (level == SOL_RFCOMM) {
            if (static_cast<unsigned>(name) == SO_BTH_AUTHENTICATE && length == 4 &&
                value[0] != 0) {
                pc.m_authenticatedSockets.push_back(socket);
            }
            return 0;
        }
        return ::setsockopt(socket, level, name, value, length);
    }

    static int WSAAPI Connect(SOCKET socket, const sockaddr* address, int length)
    {
        FakeWindows& pc = Pc();
        std::lock_guard lock(pc.m_mutex);
        Log(pc, "connect");
        pc.m_connectAddresses.emplace_back(reinterpret_cast<const char*>(address),
                                           static_cast<std::size_t>(length));
        pc.m_connectLengths.push_back(length);
        if (pc.connectFailures > 0) {
            --pc.connectFailures;
            ::WSASetLastError(pc.connectError);
            return SOCKET_ERROR;
        }
        SOCKADDR_BTH meter{};
        std::memcpy(&meter, address, std::min<std::size_t>(sizeof meter, length));
        // A device that is switched off does not answer the page: WSAETIMEDOUT, as Microsoft's
        // table of connect's errors on Bluetooth gives it for a page time-out.
        if (pc.SwitchedOff(meter.btAddr)) {
            ::WSASetLastError(WSAETIMEDOUT);
            return SOCKET_ERROR;
        }
        if (meter.btAddr != pc.meterAddress || pc.meterPort == 0) {
            ::WSASetLastError(WSAEHOSTUNREACH);
            return SOCKET_ERROR;
        }
        // A meter of a PIN takes only an authenticated link, and one whose key it still has.
        const bool authenticated =
            std::find(pc.m_authenticatedSockets.begin(), pc.m_authenticatedSockets.end(), socket) !=
            pc.m_authenticatedSockets.end();
        if (pc.meterLostPairing || (!pc.meterPin.empty() && (!authenticated || !pc.meterPaired))) {
            ::WSASetLastError(WSAEACCES);
            return SOCKET_ERROR;
        }
        const sockaddr_in loopback = LoopbackAddress(pc.meterPort);
        const int result =
            ::connect(socket, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
        SendAtOnce(socket);
        return result;
    }

    static int WSAAPI Send(SOCKET socket, const char* data, int length, int flags)
    {
        FakeWindows& pc = Pc();
        std::size_t limit = 0;
        {
            std::lock_guard lock(pc.m_mutex);
            ++pc.m_sends;
            limit = pc.sendLimit;
            if (pc.sendFailsAt != 0 && pc.m_sends >= pc.sendFailsAt) {
                ::WSASetLastError(WSAECONNRESET);
                return SOCKET_ERROR;
            }
        }
        const int chunk = limit == 0 ? length : std::min(length, static_cast<int>(limit));
        return ::send(socket, data, chunk, flags);
    }

    static int WSAAPI Recv(SOCKET socket, char* data, int length, int flags)
    {
        return ::recv(socket, data, length, flags);
    }

    static int WSAAPI Select(int count, fd_set* read, fd_set* write, fd_set* error,
                             timeval* timeout)
    {
        FakeWindows& pc = Pc();
        {
            std::lock_guard lock(pc.m_mutex);
            pc.m_selectTimeouts.push_back(
                timeout == nullptr ? Timeout{-1, -1} : Timeout{timeout->tv_sec, timeout->tv_usec});
            if (pc.selectFails) {
                ::WSASetLastError(WSAENOTSOCK);
                return SOCKET_ERROR;
            }
        }
        return ::select(count, read, write, error, timeout);
    }

    static int WSAAPI CloseSocket(SOCKET socket)
    {
        FakeWindows& pc = Pc();
        {
            std::lock_guard lock(pc.m_mutex);
            Log(pc, "closesocket");
        }
        return ::closesocket(socket);
    }
};

FakeWindows::FakeWindows()
{
    assert(g_windows == nullptr);
    g_windows = this;
}

FakeWindows::~FakeWindows()
{
    g_windows = nullptr;
}

bool FakeWindows::SwitchedOff(std::uint64_t address) const
{
    for (const FakeRadio& radio : radios) {
        for (const FakeDevice& device : radio.devices) {
            if (device.address == address && !device.switchedOn) {
                return true;
            }
        }
    }
    return false;
}

Win32Functions FakeWindows::Functions() const
{
    Win32Functions functions = Win32Functions::Real();
    functions.LoadLibraryExW = &Internal::LoadLibraryExW;
    functions.GetModuleFileNameW = &Internal::GetModuleFileNameW;
    functions.GetSystemDirectoryW = &Internal::GetSystemDirectoryW;
    functions.GetProcAddress = &Internal::GetProcAddress;
    functions.FreeLibrary = &Internal::FreeLibrary;
    functions.CloseHandle = &Internal::CloseHandle;
    functions.WSAStartup = &Internal::WSAStartup;
    functions.WSACleanup = &Internal::WSACleanup;
    functions.socket = &Internal::Socket;
    functions.setsockopt = &Internal::SetSockOpt;
    functions.connect = &Internal::Connect;
    functions.sockets.send = &Internal::Send;
    functions.sockets.recv = &Internal::Recv;
    functions.sockets.select = &Internal::Select;
    functions.sockets.closesocket = &Internal::CloseSocket;
    return functions;
}

std::vector<std::string> FakeWindows::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeWindows::clearCalls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

std::size_t FakeWindows::sendCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sends;
}

int FakeWindows::wsaStarts() const
{
    std::lock_guard lock(m_mutex);
    return m_starts;
}

int FakeWindows::wsaCleanups() const
{
    std::lock_guard lock(m_mutex);
    return m_cleanups;
}

int FakeWindows::openHandles() const
{
    std::lock_guard lock(m_mutex);
    return m_openHandles;
}

std::vector<BLUETOOTH_DEVICE_SEARCH_PARAMS> FakeWindows::deviceSearches() const
{
    std::lock_guard lock(m_mutex);
    return m_deviceSearches;
}

std::vector<DWORD> FakeWindows::deviceInfoSizes() const
{
    std::lock_guard lock(m_mutex);
    return m_infoSizes;
}

std::vector<DWORD> FakeWindows::radioSearchSizes() const
{
    std::lock_guard lock(m_mutex);
    return m_radioSearchSizes;
}

std::vector<std::string> FakeWindows::connectAddresses() const
{
    std::lock_guard lock(m_mutex);
    return m_connectAddresses;
}

std::vector<int> FakeWindows::connectLengths() const
{
    std::lock_guard lock(m_mutex);
    return m_connectLengths;
}

std::vector<std::string> FakeWindows::pairingAnswers() const
{
    std::lock_guard lock(m_mutex);
    return m_pairingAnswers;
}

std::vector<FakeWindows::Timeout> FakeWindows::selectTimeouts() const
{
    std::lock_guard lock(m_mutex);
    return m_selectTimeouts;
}

} // namespace mmp::test
