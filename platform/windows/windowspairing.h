#pragma once
// Pairing with the meter on Windows. A meter this PC is not paired with is paired before its
// Serial Port service is opened, so that the question for its PIN is this program's: while a
// callback is registered for the meter, Windows asks that callback and shows no window of its
// own. Where the program has nobody to ask (dlmx without --pin), nothing is registered and
// Windows asks the technician in its own pairing window.

#include "link/bluetoothaddress.h"
#include "link/pinquestion.h"
#include "windowsfailure.h"

// windows.h before the Bluetooth headers, which need its types.
// clang-format off
#include <windows.h>
#include <bluetoothapis.h>
// clang-format on
#include <cstdint>
#include <mutex>

namespace mmp {

// The entry points of bthprops.cpl that pairing uses.
struct PairingFunctions
{
    decltype(&::BluetoothGetDeviceInfo) BluetoothGetDeviceInfo = nullptr;
    decltype(&::BluetoothRegisterForAuthenticationEx) BluetoothRegisterForAuthenticationEx =
        nullptr;
    decltype(&::BluetoothUnregisterAuthentication) BluetoothUnregisterAuthentication = nullptr;
    decltype(&::BluetoothAuthenticateDeviceEx) BluetoothAuthenticateDeviceEx = nullptr;
    decltype(&::BluetoothSendAuthenticationResponseEx) BluetoothSendAuthenticationResponseEx =
        nullptr;
};

class WindowsPairing
{
public:
    struct Outcome
    {
        ConnectFailure failure = ConnectFailure::None;
        // Windows held a pairing with the meter before, and none was made now.
        bool pairedBefore = false;
    };

    explicit WindowsPairing(const PairingFunctions& functions) : m_functions(functions) {}

    // Pairs the meter on radio unless Windows marks it authenticated already; question answers
    // a PIN the meter asks for (nullptr: nobody here to ask). Blocks until the pairing is done:
    // Windows calls the question from a thread of its own meanwhile. Worker's thread.
    Outcome Pair(HANDLE radio, BluetoothAddress address, PinQuestion* question);

private:
    static BOOL CALLBACK Answer(LPVOID self, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS params);
    void Reply(const BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS& params);

    const PairingFunctions& m_functions;
    // Set for one Pair at a time; the callback reads them on Windows' thread.
    std::mutex m_mutex;
    PinQuestion* m_question = nullptr;
    HANDLE m_radio = nullptr;
    PinAsked m_asked = PinAsked::No;
    std::uint64_t m_questions = 0; // the serial of the last question asked
};

} // namespace mmp
