#pragma once
// The system's own Bluetooth stack for a program without a window toolkit: whatever the
// platform's stack needs around it (on Linux the Qt application object that QtDBus wants) is
// created and kept alive behind these calls, so the caller stays plain C++.

#include "link/bluetoothstack.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mmp {

struct SystemStackOptions
{
    // How long each radio's inquiry lasts: 3 units of 1.28 s.
    std::chrono::milliseconds inquiry{3840};
};

// The Bluetooth log: the link's lines (states, frames) and the stack's own (its calls, and each
// failed one with the code the system gave), on standard error, "mmp.bluetooth: " before each.
// Off unless verbose (dlmx --verbose) or the environment switches it on:
// QT_LOGGING_RULES="mmp.bluetooth.debug=true", the window's switch on both platforms. Main
// thread, at the program's start.
void InstallBluetoothLog(bool verbose);

// Call on the main thread, at most once at a time; the stack lives until the pointer goes.
std::unique_ptr<BluetoothStack> CreateSystemStack(const SystemStackOptions& options = {});

// One finding of the check of what stands between this PC and a meter: what was looked at, and
// either that it is in order (with what was seen) or the problem and what to do about it.
struct DoctorCheck
{
    std::string what; // "BlueZ", "radio hci0 00:1A:7D:DA:71:00", "Serial Port profile", ...
    bool ok = false;
    std::string detail;   // for an OK: what was seen ("powered, not blocked")
    std::string problem;  // otherwise: what stands in the way, a sentence
    std::string remedy;   // and what the technician can do about it, a sentence
    bool warning = false; // a problem that leaves the doctor's verdict as it is
};

struct DoctorOptions
{
    // Where the kernel lists its radio switches: rfkillN/{type,name,soft,hard}.
    std::filesystem::path rfkillFolder{"/sys/class/rfkill"};
    // The bound of each call to the Bluetooth service, as that of the stack's calls made on the
    // main thread.
    std::chrono::milliseconds callTimeout{3000};
};

struct DoctorReport
{
    std::vector<DoctorCheck> checks; // in the order to print them
    // Whether the system has a Bluetooth radio; nothing when that could not be told (no
    // Bluetooth service to ask).
    std::optional<bool> radioPresent;
};

// Looks at the system's Bluetooth service, its radios and their switches, whether the meter's
// Serial Port profile and a pairing agent can be registered now, and the meters it remembers.
// Registers nothing that outlives the call. Main thread.
DoctorReport CheckBluetooth(const DoctorOptions& options = {});

} // namespace mmp
