#include "stream/linklog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#endif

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

bool LinkLogInstalled()
{
    return g_write.load() != nullptr;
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

#if defined(_WIN32)
std::string Win32ErrorText(unsigned long code)
{
    std::string text = std::to_string(code);
    wchar_t* words = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    if (length == 0 || words == nullptr) {
        return text;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(length), utf8.data(), size, nullptr,
                        nullptr);
    LocalFree(words);
    // The system ends its words with a line break: the log has one line per event.
    for (char& c : utf8) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    while (!utf8.empty() && (utf8.back() == ' ' || utf8.back() == '.')) {
        utf8.pop_back();
    }
    return utf8.empty() ? text : text + " (" + utf8 + ")";
}
#endif

} // namespace mmp
