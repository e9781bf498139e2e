#pragma once
// The commands of dlmx, each returning its exit code. Records and scan lines go to standard
// output, every message to standard error.

#include "link/bluetoothstack.h"
#include "metersession.h"
#include "platform/systemstack.h"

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

int RunScan(BluetoothStack& stack);
int RunRead(const StackFactory& makeStack, const SessionOptions& options, RecordFormat format,
            const std::optional<std::filesystem::path>& output);
int RunWrite(const StackFactory& makeStack, const SessionOptions& options,
             const std::filesystem::path& file, bool verify);
int RunUpload(const StackFactory& makeStack, const SessionOptions& options,
              const std::filesystem::path& file);
int RunCheck(const std::filesystem::path& file);
// Prints the doctor's findings, one line each: "WHAT: OK (DETAIL)" or "WHAT: PROBLEM REMEDY".
int RunDoctor(const DoctorReport& report);

} // namespace mmp
