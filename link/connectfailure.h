#pragma once
// Why a link to the meter could not be opened, as the stacks tell it: the one set of reasons
// that the worker passes on and that the window and dlmx turn into words. BlueZ's error names
// and Windows' error codes stay inside their stacks.

#include <string_view>

namespace mmp {

enum class ConnectFailure
{
    None,               // the link was opened
    Unknown,            // the stack could not tell why
    PinRequired,        // the meter asks for a PIN to pair, and nobody was there to give one
    PinCancelled,       // the operator cancelled the question for the PIN
    PairingRefused,     // pairing failed: a wrong PIN, or the meter refused it
    NotAnswering,       // the meter did not answer the page: switched off or out of range
    NoSerialPort,       // the device offers no Serial Port service
    ProfileHeld,        // another program holds the Serial Port service on this PC
    AdapterOff,         // the radio is switched off
    BluetoothMissing,   // the system's Bluetooth service is not running
    RegistrationLost,   // the Bluetooth service dropped this program's Serial Port registration
    Busy,               // the Bluetooth service is already connecting to the meter
    PinTimedOut,        // the PIN came after the system had stopped waiting for it
    PairingInterrupted, // pairing broke off: the meter went out of range or stopped answering
    PairingLost,        // the meter no longer knows this PC's pairing (reset, or paired elsewhere)
    BluetoothSlow,      // the system's Bluetooth service did not answer in time
    ConnectionRefused,  // the meter (or this PC's radio) refused another connection
    BluetoothFault,     // Bluetooth on this PC failed to set the link up
};

// What happened and what the technician can do about it, in plain words.
struct ConnectFailureText
{
    std::string_view reason;
    std::string_view remedy;
};

ConnectFailureText DescribeConnectFailure(ConnectFailure failure);

// Whether one more attempt at once can succeed where this one failed: never for a question the
// operator must answer or a fault a second try cannot mend, so that a wrong PIN is not sent to
// the meter again behind the operator's back.
bool WorthAnotherTry(ConnectFailure failure);

// A short name for logs and tests ("NotAnswering").
std::string_view ConnectFailureName(ConnectFailure failure);

} // namespace mmp
