// The system stack on Windows: bthprops.cpl and Windows Sockets, nothing around them to keep.
#include "platform/systemstack.h"

#include "windowsdoctor.h"
#include "windowslog.h"
#include "windowsstack.h"

namespace mmp {

void InstallBluetoothLog(bool verbose)
{
    InstallWindowsLog(verbose);
}

// The inquiry stays Windows's 3 units of 1.28 s: a search of bthprops.cpl takes its length as
// that multiplier, which the stack keeps fixed at the meter's 3.84 s.
std::unique_ptr<BluetoothStack> CreateSystemStack(const SystemStackOptions& /*options*/)
{
    return std::make_unique<WindowsStack>();
}

DoctorReport CheckBluetooth(const DoctorOptions& /*options*/)
{
    return CheckWindowsBluetooth();
}

} // namespace mmp
