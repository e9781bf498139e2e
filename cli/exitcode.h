#pragma once
// dlmx's exit codes, as its help and man page list them.

namespace mmp {

enum ExitCode : int
{
    kExitDone = 0,
    kExitRefused = 1,  // the meter or the file refused
    kExitUsage = 2,    // unknown command or option, unreadable or malformed input file
    kExitNoMeter = 3,  // no radio, or no meter found in the search time
    kExitLinkLost = 4, // the link could not be opened, or was lost during the operation
};

inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0  done\n"
    "  1  the meter or the file refused: write not acknowledged, verify mismatch, invalid\n"
    "     data file\n"
    "  2  usage: unknown command or option, unreadable or malformed input file\n"
    "  3  no Bluetooth radio, or no meter found in the search time\n"
    "  4  the link could not be opened, or was lost during the operation\n";

} // namespace mmp
