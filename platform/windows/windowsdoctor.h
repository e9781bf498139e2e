#pragma once
// The doctor on Windows: what stands between this PC and a meter, as far as bthprops.cpl tells
// it: the library loaded from the system folder, its entry points, and the radios with their
// addresses; then the code page the meter's text is read and written in.

#include "files/textcodec.h"
#include "platform/systemstack.h"
#include "win32functions.h"

namespace mmp {

DoctorReport CheckWindowsBluetooth(const Win32Functions& functions = Win32Functions::Real());

// The code page in use and where it came from: a warning when it has characters of more than
// one byte, or when it stands in for the system's, which has.
DoctorCheck CheckCodePage(const CodePageChoice& choice = AnsiCodePageChoice());

} // namespace mmp
