#pragma once
// Diagnostics of the link: each state change of the worker and each frame it sends or receives,
// one line each. The core knows no logging framework: the program installs a sink (the window
// one that writes to the Qt logging category "mmp.bluetooth", off by default). Without a sink,
// or with one that is switched off, no line is even built.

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

// mingw-w64 builds C++ with its own C99 printf (%zu included); plain "printf" would have the
// compiler check formats against the older one of the Windows C library.
#ifdef __MINGW32__
#define MMP_PRINTF_FORMAT gnu_printf
#else
#define MMP_PRINTF_FORMAT printf
#endif

// A line in printf's manner, built on the stack and cut at 255 characters.
void LinkLog(const char* format, ...) __attribute__((format(MMP_PRINTF_FORMAT, 1, 2)));

} // namespace mmp
