#pragma once
// The doctor on Windows: what stands between this PC and a meter, as far as bthprops.cpl tells
// it: the library loaded from the system folder, its entry points, and the radios with their
// addresses.

#include "platform/systemstack.h"
#include "win32functions.h"

namespace mmp {

DoctorReport CheckWindowsBluetooth(const Win32Functions& functions = Win32Functions::Real());

} // namespace mmp
