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

// A search of bthprops.cpl takes the inquiry's length in units of 1.28 s: the default 3.84 s is
// 3 of them, the time asked for is rounded to them.
std::unique_ptr<BluetoothStack> CreateSystemStack(const SystemStackOptions& options)
{
    return std::make_unique<WindowsStack>(Win32Functions::Real(), options.inquiry);
}

DoctorReport CheckBluetooth(const DoctorOptions& /*options*/)
{
    return CheckWindowsBluetooth();
}

} // namespace mmp
