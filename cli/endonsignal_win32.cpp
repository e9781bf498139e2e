// Windows tells a console program to end through its control handlers, each called on a thread
// the system makes for the signal; a handler that returns FALSE hands the signal to the next,
// and the last, the default one, calls ExitProcess (learn.microsoft.com/windows/console/
// handlerroutine). So the handler waits until no event is being written and returns FALSE:
// dlmx ends by Windows' own default, as it always did. Ctrl-C and Ctrl-Break come from the
// keyboard or GenerateConsoleCtrlEvent; closing the console, logging off and shutting down give
// the handler 5 to 20 seconds before the system ends the process, far more than an event takes
// (ctrl-close-signal).

#include "endonsignal.h"

#include <windows.h>

namespace mmp {
namespace {

BOOL WINAPI EndBetweenEvents(DWORD)
{
    EventWriting().lock(); // never released: the program ends here
    return FALSE;
}

} // namespace

void EndOnSignalOnlyBetweenEvents()
{
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(EndBetweenEvents, TRUE); });
}

} // namespace mmp
