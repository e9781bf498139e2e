#pragma once
// The objects we export to BlueZ (the Serial Port profile, the pairing agent) take calls from
// BlueZ only: any other peer on the bus could slip the link a socket of its own, drop ours, or
// answer a pairing in the operator's place.

class QDBusContext;

namespace mmp {

// Whether the call being served came from the present owner of org.bluez, asked anew for every
// call (a restarted BlueZ comes back under another unique name). Anyone else is answered with
// org.bluez.Error.Rejected at once. Logs the call either way.
bool CalledByBluez(const QDBusContext& context);

} // namespace mmp
