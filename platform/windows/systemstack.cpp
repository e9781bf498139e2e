// The system stack on Windows: bthprops.cpl and Windows Sockets, nothing around them to keep.
#include "platform/systemstack.h"

#include "windowsstack.h"

namespace mmp {

// The inquiry stays Windows's 3 units of 1.28 s: a search of bthprops.cpl takes its length as
// that multiplier, which the stack keeps fixed at the meter's 3.84 s.
std::unique_ptr<BluetoothStack> CreateSystemStack(const SystemStackOptions& /*options*/)
{
    return std::make_unique<WindowsStack>();
}

// The Windows side of the doctor is still to be built: it says so, and the technician looks in
// Windows' own settings meanwhile.
DoctorReport CheckBluetooth(const DoctorOptions& /*options*/)
{
    DoctorReport report;
    DoctorCheck check;
    check.what = "Bluetooth";
    check.problem = "dlmx doctor is not available on Windows yet.";
    check.remedy = "Look in Settings, Bluetooth & devices: the radio switched on, and the meter "
                   "paired there.";
    report.checks.push_back(check);
    return report;
}

} // namespace mmp
