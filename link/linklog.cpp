#include "linklog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace mmp {
namespace {

// Two atomics rather than a lock: the worker asks on every frame, and a sink is only ever
// installed while it is not running.
std::atomic<bool (*)()> g_enabled{nullptr};
std::atomic<void (*)(std::string_view)> g_write{nullptr};

} // namespace

void SetLinkLogSink(LinkLogSink sink)
{
    g_enabled = sink.write != nullptr ? sink.enabled : nullptr;
    g_write = sink.write;
}

bool LinkLogEnabled()
{
    bool (*enabled)() = g_enabled;
    return enabled != nullptr && enabled();
}

void LinkLog(const char* format, ...)
{
    void (*write)(std::string_view) = g_write;
    if (write == nullptr || !LinkLogEnabled()) {
        return;
    }
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return;
    }
    write(std::string_view(line, std::min(static_cast<std::size_t>(length), sizeof line - 1)));
}

} // namespace mmp
