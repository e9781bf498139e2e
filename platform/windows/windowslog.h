#pragma once
// The Bluetooth log on Windows: the link's lines and the Windows stack's own (each failed call
// with its error code) on standard error, "mmp.bluetooth: " before each. Below the window there
// is no Qt logging category to write to, so the switch of the category is read here as Qt reads
// it: the rules in QT_LOGGING_RULES that name "mmp.bluetooth" debug lines, the last one that
// matches deciding ("mmp.bluetooth.debug=true", the same switch as on Linux). dlmx --verbose
// switches it on whatever the rules say.

#include <string>
#include <string_view>

namespace mmp {

// Whether rules in QT_LOGGING_RULES' form ("category.type=true;...") switch the debug lines of
// "mmp.bluetooth" on. A category pattern may begin or end with '*'.
bool BluetoothLogRuleOn(std::string_view rules);

// Installs the sink: on when on is true or the environment's rules switch it on. Main thread,
// before any worker runs.
void InstallWindowsLog(bool on);

// A text of Windows' own (a device's name, a path) in the UTF-8 of the log and of the core.
std::string Utf8FromWide(std::wstring_view text);

} // namespace mmp
