#include "windowsfailure.h"

#include <winsock2.h>

namespace mmp {

// Microsoft's "Bluetooth and connect" lists what a connect to a Bluetooth device answers; the
// codes not named here (WSAENETUNREACH: an error below RFCOMM other than the time-out;
// WSAEDISCON, WSAECONNRESET, WSAESHUTDOWN: the meter dropped the link while it was made;
// WSAEINVAL: a Plug and Play or driver event; WSAENOBUFS) have no better remedy than switching
// the meter off and on and trying again.
ConnectFailure ConnectFailureOfConnect(int code, bool pairedBefore)
{
    switch (code) {
    case WSAETIMEDOUT: // the page timed out: the meter is off or out of range
        return ConnectFailure::NotAnswering;
    case WSAEACCES: // authentication was asked for and failed
        return pairedBefore ? ConnectFailure::PairingLost : ConnectFailure::PairingRefused;
    case WSAEHOSTDOWN: // the meter answered the RFCOMM channel with DM: no such service
        return ConnectFailure::NoSerialPort;
    case WSAEADDRINUSE: // this PC already holds a link to that channel
        return ConnectFailure::ProfileHeld;
    default:
        return ConnectFailure::Unknown;
    }
}

// Windows Sockets offers no Bluetooth sockets while the Bluetooth stack is not there: no radio
// was ever installed, or the Bluetooth Support Service does not run.
ConnectFailure ConnectFailureOfSocket(int code)
{
    switch (code) {
    case WSAEAFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
    case WSAESOCKTNOSUPPORT:
    case WSAEPROTOTYPE:
        return ConnectFailure::BluetoothMissing;
    default:
        return ConnectFailure::Unknown;
    }
}

namespace {

// A Win32 code that came wrapped as an HRESULT (HRESULT_FROM_WIN32), unwrapped.
unsigned long Win32Code(unsigned long result)
{
    return (result & 0xFFFF0000UL) == 0x80070000UL ? result & 0xFFFFUL : result;
}

bool TimedOut(unsigned long code)
{
    return code == ERROR_TIMEOUT || code == WAIT_TIMEOUT || code == ERROR_SEM_TIMEOUT;
}

} // namespace

ConnectFailure ConnectFailureOfPairing(unsigned long result, PinAsked asked, bool ownWindow)
{
    const unsigned long code = Win32Code(result);
    // ERROR_NO_MORE_ITEMS: the device is marked as authenticated already.
    if (code == ERROR_SUCCESS || code == ERROR_NO_MORE_ITEMS) {
        return ConnectFailure::None;
    }
    switch (asked) {
    case PinAsked::Cancelled:
        return ConnectFailure::PinCancelled;
    case PinAsked::NobodyToAsk:
        return ConnectFailure::PinRequired;
    case PinAsked::Answered:
        // The answer went out and the meter did not take it, unless it was gone by then.
        return TimedOut(code) ? ConnectFailure::PairingInterrupted : ConnectFailure::PairingRefused;
    case PinAsked::Declined:
        return ConnectFailure::PairingRefused;
    case PinAsked::No:
        break;
    }
    // Windows' own pairing window was closed without pairing: the PIN was not given.
    if (ownWindow && code == ERROR_CANCELLED) {
        return ConnectFailure::PinRequired;
    }
    if (TimedOut(code) || code == ERROR_DEVICE_NOT_CONNECTED) {
        return ConnectFailure::NotAnswering;
    }
    if (code == ERROR_NOT_AUTHENTICATED) {
        return ConnectFailure::PairingRefused;
    }
    return ConnectFailure::Unknown;
}

} // namespace mmp
