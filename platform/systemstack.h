#pragma once
// The system's own Bluetooth stack for a program without a window toolkit: whatever the
// platform's stack needs around it (on Linux the Qt application object that QtDBus wants) is
// created and kept alive behind this call, so the caller stays plain C++.

#include "link/bluetoothstack.h"

#include <chrono>
#include <memory>

namespace mmp {

struct SystemStackOptions
{
    // How long each radio's inquiry lasts: 3 units of 1.28 s.
    std::chrono::milliseconds inquiry{3840};
};

// Call on the main thread, at most once at a time; the stack lives until the pointer goes.
std::unique_ptr<BluetoothStack> CreateSystemStack(const SystemStackOptions& options = {});

} // namespace mmp
