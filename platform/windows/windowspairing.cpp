#include "windowspairing.h"

#include "stream/linklog.h"
#include "windowslog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace mmp {
namespace {

// A device's name as Windows gives it: up to its end, or the whole field.
std::string NameOf(const BLUETOOTH_DEVICE_INFO& device)
{
    const wchar_t* name = device.szName;
    return Utf8FromWide(
        std::wstring_view(name, std::find(name, name + BLUETOOTH_MAX_NAME_SIZE, L'\0') - name));
}

void LogCode(const char* what, unsigned long code)
{
    if (LinkLogEnabled()) {
        LinkLog("%s: error %s", what, Win32ErrorText(code).c_str());
    }
}

} // namespace

WindowsPairing::Outcome WindowsPairing::Pair(HANDLE radio, BluetoothAddress address,
                                             PinQuestion* question)
{
    Outcome outcome;
    BLUETOOTH_DEVICE_INFO device;
    std::memset(&device, 0, sizeof device);
    device.dwSize = sizeof device;
    device.Address.ullLong = address.value();
    const DWORD known = m_functions.BluetoothGetDeviceInfo(radio, &device);
    if (known == ERROR_SUCCESS && device.fAuthenticated) {
        outcome.pairedBefore = true;
        return outcome;
    }
    // A device Windows does not know yet is paired all the same: the search has just seen it.
    if (known != ERROR_SUCCESS) {
        LogCode("BluetoothGetDeviceInfo", known);
    }

    {
        std::lock_guard lock(m_mutex);
        m_question = question;
        m_radio = radio;
        m_asked = PinAsked::No;
    }
    HBLUETOOTH_AUTHENTICATION_REGISTRATION registration = nullptr;
    if (question != nullptr && !question->nobodyToAsk()) {
        const DWORD registered = m_functions.BluetoothRegisterForAuthenticationEx(
            &device, &registration, &WindowsPairing::Answer, this);
        if (registered != ERROR_SUCCESS) {
            LogCode("BluetoothRegisterForAuthenticationEx", registered);
            registration = nullptr;
        }
    }
    if (registration == nullptr) {
        LinkLog("pairing with %s in Windows' own pairing window", address.ToString().c_str());
    }
    // Bonding: the link key is kept, so that the next connection needs no PIN.
    const DWORD result = m_functions.BluetoothAuthenticateDeviceEx(
        nullptr, radio, &device, nullptr, MITMProtectionNotRequiredBonding);
    if (registration != nullptr && !m_functions.BluetoothUnregisterAuthentication(registration)) {
        LogCode("BluetoothUnregisterAuthentication", GetLastError());
    }
    PinAsked asked;
    {
        std::lock_guard lock(m_mutex);
        asked = m_asked;
        m_question = nullptr;
    }
    outcome.failure = ConnectFailureOfPairing(result, asked, registration == nullptr);
    if (outcome.failure != ConnectFailure::None) {
        LogCode("BluetoothAuthenticateDeviceEx", result);
    }
    return outcome;
}

BOOL CALLBACK WindowsPairing::Answer(LPVOID self, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS params)
{
    static_cast<WindowsPairing*>(self)->Reply(*params);
    return TRUE;
}

void WindowsPairing::Reply(const BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS& params)
{
    PinQuestion* question;
    HANDLE radio;
    {
        std::lock_guard lock(m_mutex);
        question = m_question;
        radio = m_radio;
    }
    BLUETOOTH_AUTHENTICATE_RESPONSE response;
    std::memset(&response, 0, sizeof response);
    response.bthAddressRemote = params.deviceInfo.Address;
    response.authMethod = params.authenticationMethod;
    response.negativeResponse = TRUE;
    PinAsked asked = PinAsked::Declined;
    const BluetoothAddress address(params.deviceInfo.Address.ullLong);

    switch (params.authenticationMethod) {
    case BLUETOOTH_AUTHENTICATION_METHOD_LEGACY: {
        if (question == nullptr) {
            asked = PinAsked::NobodyToAsk;
            break;
        }
        std::optional<std::string> pin = question->AskPin(NameOf(params.deviceInfo), address);
        if (!pin) {
            asked = question->nobodyToAsk() ? PinAsked::NobodyToAsk : PinAsked::Cancelled;
        } else if (pin->empty() || pin->size() > BTH_MAX_PIN_SIZE) {
            // A legacy PIN is 1 to 16 bytes; anything else the meter could never take.
            LinkLog("a PIN of %zu bytes cannot be sent: 1 to 16", pin->size());
            asked = PinAsked::Answered;
        } else {
            std::memcpy(response.pinInfo.pin, pin->data(), pin->size());
            response.pinInfo.pinLength = static_cast<UCHAR>(pin->size());
            response.negativeResponse = FALSE;
            asked = PinAsked::Answered;
        }
        // The PIN is a secret: no copy of it outlives the answer.
        if (pin) {
            SecureZeroMemory(pin->data(), pin->size());
        }
        break;
    }
    case BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON:
        // Secure simple pairing with a meter that can neither show a number nor take an answer
        // ("just works"): there is nothing for anybody to compare.
        if (params.ioCapability == BLUETOOTH_IO_CAPABILITY_NOINPUTNOOUTPUT ||
            params.ioCapability == BLUETOOTH_IO_CAPABILITY_DISPLAYONLY) {
            response.numericCompInfo.NumericValue = params.Numeric_Value;
            response.negativeResponse = FALSE;
            asked = PinAsked::Answered;
            break;
        }
        // A meter with a display shows the same six digits as the PC: the operator compares
        // them and confirms, or not; never confirmed on nobody's word.
        if (question == nullptr) {
            asked = PinAsked::NobodyToAsk;
            break;
        }
        {
            char shown[16];
            std::snprintf(shown, sizeof shown, "%06lu", params.Numeric_Value % 1000000UL);
            PairingQuestion compare;
            compare.kind = PairingAsk::Confirm;
            compare.deviceName = NameOf(params.deviceInfo);
            compare.address = address;
            compare.shown = shown;
            compare.serial = ++m_questions;
            if (question->Ask(compare)) {
                response.numericCompInfo.NumericValue = params.Numeric_Value;
                response.negativeResponse = FALSE;
                asked = PinAsked::Answered;
            } else {
                asked = question->nobodyToAsk() ? PinAsked::NobodyToAsk : PinAsked::Cancelled;
            }
        }
        break;
    default:
        LinkLog("the meter asks to pair by a way this program does not offer (%d): declined",
                static_cast<int>(params.authenticationMethod));
        break;
    }
    {
        std::lock_guard lock(m_mutex);
        m_asked = asked;
    }
    const DWORD sent = m_functions.BluetoothSendAuthenticationResponseEx(radio, &response);
    SecureZeroMemory(&response, sizeof response);
    if (sent != ERROR_SUCCESS) {
        LogCode("BluetoothSendAuthenticationResponseEx", sent);
    }
}

} // namespace mmp
