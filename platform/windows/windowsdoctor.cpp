#include "windowsdoctor.h"

#include "files/fileio.h"
#include "stream/linklog.h"
#include "windowsstack.h"

#include <algorithm>

namespace mmp {
namespace {

DoctorCheck Ok(std::string what, std::string detail)
{
    DoctorCheck check;
    check.what = std::move(what);
    check.ok = true;
    check.detail = std::move(detail);
    return check;
}

DoctorCheck Problem(std::string what, std::string problem, std::string remedy)
{
    DoctorCheck check;
    check.what = std::move(what);
    check.problem = std::move(problem);
    check.remedy = std::move(remedy);
    return check;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

DoctorReport CheckWindowsBluetooth(const Win32Functions& functions)
{
    DoctorReport report;
    WindowsStack stack(functions);
    stack.BindBluetoothFunctions();
    const std::filesystem::path library = stack.LibraryPath();
    if (library.empty()) {
        report.checks.push_back(Problem(
            "bthprops.cpl",
            "Windows' Bluetooth library could not be loaded from the system folder: error " +
                Win32ErrorText(stack.LoadError()) + ".",
            "This Windows has no Bluetooth support: install the radio's driver, or use a PC with "
            "Bluetooth."));
        report.radioPresent = false;
        return report;
    }
    if (stack.LibraryInSystemFolder()) {
        report.checks.push_back(Ok("bthprops.cpl", "loaded from " + PathText(library)));
    } else {
        report.checks.push_back(Problem(
            "bthprops.cpl", "loaded from " + PathText(library) + ", not from the system folder.",
            "Remove that file; only Windows' own may be used."));
    }
    const std::vector<std::string> missing = stack.MissingEntryPoints();
    if (!stack.BluetoothBound()) {
        report.checks.push_back(
            Problem("entry points", "bthprops.cpl lacks " + Joined(missing) + ".",
                    "Update Windows: its Bluetooth library is not the one this program needs."));
        report.radioPresent = false;
        return report;
    }
    std::string entryPoints = "all eight";
    if (missing.empty()) {
        entryPoints += ", BluetoothGetRadioInfo and the five of pairing";
    } else {
        std::vector<std::string> costs;
        if (std::find(missing.begin(), missing.end(), "BluetoothGetRadioInfo") != missing.end()) {
            costs.emplace_back("radios are named by their order");
        }
        if (!stack.PairingBound()) {
            costs.emplace_back("Windows asks for the meter's PIN in its own window");
        }
        entryPoints += "; without " + Joined(missing) + ": ";
        for (std::size_t i = 0; i < costs.size(); ++i) {
            entryPoints += (i == 0 ? "" : ", and ") + costs[i];
        }
    }
    report.checks.push_back(Ok("entry points", entryPoints));
    const WindowsStack::Radios radios = stack.FindRadios();
    report.radioPresent = !radios.names.empty();
    if (radios.names.empty()) {
        report.checks.push_back(Problem(
            "radio", "No Bluetooth radio was found: error " + Win32ErrorText(radios.error) + ".",
            "Switch Bluetooth on in Settings, Bluetooth & devices, or plug the radio in."));
    }
    for (const std::string& name : radios.names) {
        report.checks.push_back(Ok("radio " + name, "found"));
    }
    return report;
}

} // namespace mmp
