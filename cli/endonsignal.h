#pragma once
// How dlmx ends when it is told to (Ctrl-C, Ctrl-Break, the console closed, SIGTERM...): as it
// always did, by the system's own default, but never while an event of the service history is
// being written, so that the event the meter's work gave is on the disk first. One
// implementation per platform: endonsignal_posix.cpp (a thread that waits for the signals),
// endonsignal_win32.cpp (a console control handler).

#include <mutex>

namespace mmp {

// Held while an event is written; the end waits for it, and never lets it go.
std::mutex& EventWriting();

// Call before any thread starts (on Linux the threads inherit the signal mask).
void EndOnSignalOnlyBetweenEvents();

} // namespace mmp
