#pragma once
// Why Windows could not open the link, from the codes its calls leave: Windows Sockets' codes of
// a failed socket or connect, and the codes of the pairing calls of bthprops.cpl, each turned
// into the one set of reasons the window and dlmx put into words.

#include "link/connectfailure.h"

namespace mmp {

// A connect to the meter's Serial Port service that failed with this WSAGetLastError code.
// pairedBefore: the PC held a pairing with the meter before this attempt, and no pairing was
// made just now; a refused authentication then means the meter no longer knows it.
ConnectFailure ConnectFailureOfConnect(int code, bool pairedBefore);

// socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM) that failed with this code.
ConnectFailure ConnectFailureOfSocket(int code);

// What the operator was asked while Windows paired, and what became of it.
enum class PinAsked
{
    No,       // nothing was asked of this program (Windows' own window, or no PIN question)
    Answered, // a PIN (or a confirmation) went to the meter
    Cancelled,
    NobodyToAsk, // asked, and there was nobody to give a PIN
    Declined,    // a way of pairing this program does not offer (a passkey typed on the meter)
};

// BluetoothAuthenticateDeviceEx's result (a Win32 code, or one wrapped as an HRESULT) after
// the question went as asked says.
ConnectFailure ConnectFailureOfPairing(unsigned long result, PinAsked asked, bool ownWindow);

} // namespace mmp
