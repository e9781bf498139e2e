#pragma once
// dlmx's exit codes, as its help and man page list them.

namespace mmp {

enum ExitCode : int
{
    kExitDone = 0,
    kExitRefused = 1,   // the meter or the file refused; doctor: a problem found; history
                        // show: no such event, or not the record asked for
    kExitUsage = 2,     // unknown command or option, a number or time not written as it must
                        // be, unreadable or malformed input file, a record that the window
                        // would not send (write without --force), an MMP_HISTORY that names no
                        // history
    kExitNoMeter = 3,   // no radio, or no meter found in the search time; doctor: no radio
    kExitLinkLost = 4,  // the link could not be opened, or was lost during the operation
    kExitNoHistory = 5, // history: the store could not be opened or read, or is not built in
};

inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0  done; doctor: all well\n"
    "  1  the meter or the file refused: write not acknowledged, verify mismatch, invalid\n"
    "     data file; doctor: a problem found; history show: no such event, or it holds\n"
    "     no record of the kind asked for\n"
    "  2  usage: unknown command or option, a number or time not written as it must be\n"
    "     (decimal digits; a date or time in UTC), unreadable or malformed input file, a\n"
    "     record that the window would not send (write without --force), an MMP_HISTORY\n"
    "     that names no history\n"
    "  3  no Bluetooth radio, or no meter found in the search time\n"
    "  4  the link could not be opened (dlmx says why and what to do; with --via: nothing\n"
    "     listens there), or was lost during the operation\n"
    "  5  history: the service history could not be opened or read, or this build keeps\n"
    "     none\n";

} // namespace mmp
