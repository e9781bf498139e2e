#pragma once
// The commands of dlmx, each returning its exit code. Records and scan lines go to standard
// output, every message to standard error.

#include "link/bluetoothstack.h"
#include "metersession.h"
#include "platform/systemstack.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mmp {

// Made only once a command needs it: a file that is refused never waits for Bluetooth.
using StackFactory = std::function<std::unique_ptr<BluetoothStack>()>;

enum class RecordFormat
{
    Json,
    Hex,
};

// all: the devices that have not told their name as well, with an empty NAME.
int RunScan(BluetoothStack& stack, bool all = false);
// Removes this PC's pairing with the device of the address (BlueZ forgets the device).
int RunForget(BluetoothStack& stack, BluetoothAddress address);
int RunRead(const StackFactory& makeStack, const SessionOptions& options, RecordFormat format,
            const std::optional<std::filesystem::path>& output);
// force: also a record that the window would not send (WindowRefusals), as it is.
int RunWrite(const StackFactory& makeStack, const SessionOptions& options,
             const std::filesystem::path& file, bool verify, bool force);
int RunUpload(const StackFactory& makeStack, const SessionOptions& options,
              const std::filesystem::path& file);
int RunCheck(const std::filesystem::path& file);
// Whether standard error is a terminal, where a person watches: progress and the search are
// shown there, and scripts reading it get only their lines.
bool StandardErrorIsTerminal();
// The line said as a search begins: the meter's name, its address when one was given, and the
// longest the search takes (its time, and the round under way when it ends).
std::string SearchNotice(const std::optional<BluetoothAddress>& address,
                         std::chrono::milliseconds most);

// Prints the doctor's findings, one line each: "WHAT: OK (DETAIL)", "WHAT: PROBLEM REMEDY" or,
// for a problem that is only a warning, "WHAT: warning: PROBLEM REMEDY".
int RunDoctor(const DoctorReport& report);

} // namespace mmp
