#pragma once
// dlmx doctor on Linux: what stands between this PC and a meter, as BlueZ and the kernel's radio
// switches tell it.
//
//   system bus --NameHasOwner--> BlueZ running (or started by D-Bus on the first call)
//   GetManagedObjects --> each Adapter1 (Powered) beside its rfkill switch, and the meters
//                         BlueZ remembers (Device1 Name, Paired, Trusted)
//   rfkill folder --> the Bluetooth switches (soft and hard blocks), also without BlueZ
//   ProfileManager1 --Register/UnregisterProfile--> the Serial Port profile free for us now,
//                         its UUID in lower case and in upper case
//   pairing: always through the program's own agent (no probe agent: see Agent())
//
// Its own bus connection, and nothing registered outlives the check.

#include "platform/systemstack.h"

namespace mmp {

// Needs a QCoreApplication.
DoctorReport CheckBluez(const DoctorOptions& options);

} // namespace mmp
