#pragma once
// Diagnostics of the link: each state change of the worker and each frame it sends or receives,
// one line each, and on Windows each failed Win32 or Winsock call with its code. The core knows
// no logging framework: the program installs a sink (on Linux one that writes to the Qt logging
// category "mmp.bluetooth", on Windows one that writes to standard error; both off by default).
// Without a sink, or with one that is switched off, no line is even built.

#include <string>
#include <string_view>

namespace mmp {

struct LinkLogSink
{
    // Whether lines are wanted now; asked before each line is built.
    bool (*enabled)() = nullptr;
    void (*write)(std::string_view line) = nullptr;
};

// Installs the sink; an empty one switches the log off. Any thread, but meant for the start of
// the program (and of a test), before the worker runs.
void SetLinkLogSink(LinkLogSink sink);

bool LinkLogEnabled();
// Whether a sink is installed, switched on or not.
bool LinkLogInstalled();

// mingw's printf attribute means Microsoft's formats, which lack %zu; its vsnprintf is the GNU
// one all the same.
#if defined(__MINGW32__)
#define MMP_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define MMP_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif

// A line in printf's manner, built on the stack and cut at 255 characters.
void LinkLog(const char* format, ...) MMP_PRINTF_FORMAT;

#if defined(_WIN32)
// A Win32 or Winsock error code as the log writes it: the number and the system's own words for
// it, in one line ("10060 (A connection attempt failed ...)"). The code is read by the caller
// (GetLastError, WSAGetLastError) before anything else can change it.
std::string Win32ErrorText(unsigned long code);
#endif

} // namespace mmp
