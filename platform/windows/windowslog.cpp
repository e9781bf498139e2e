#include "windowslog.h"

#include "stream/linklog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace mmp {
namespace {

constexpr std::string_view kCategory = "mmp.bluetooth";

std::atomic<bool> g_on{false};

std::string_view Trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Qt's patterns: the whole name, or '*' at its start, its end, or both.
bool Matches(std::string_view pattern, std::string_view name)
{
    const bool anyStart = pattern.starts_with('*');
    const bool anyEnd = pattern.size() > 1 && pattern.ends_with('*');
    if (pattern == "*") {
        return true;
    }
    std::string_view core = pattern.substr(anyStart ? 1 : 0);
    core.remove_suffix(anyEnd ? 1 : 0);
    if (anyStart && anyEnd) {
        return name.find(core) != std::string_view::npos;
    }
    if (anyStart) {
        return name.ends_with(core);
    }
    if (anyEnd) {
        return name.starts_with(core);
    }
    return name == core;
}

} // namespace

bool BluetoothLogRuleOn(std::string_view rules)
{
    bool on = false;
    while (!rules.empty()) {
        const std::size_t end = std::min(rules.find_first_of(";\n"), rules.size());
        const std::string_view rule = Trimmed(rules.substr(0, end));
        rules.remove_prefix(std::min(end + 1, rules.size()));
        const std::size_t equals = rule.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view pattern = Trimmed(rule.substr(0, equals));
        const std::string_view value = Trimmed(rule.substr(equals + 1));
        if (value != "true" && value != "false") {
            continue;
        }
        // "category.type", or the category alone for every type.
        for (const std::string_view type : {".debug", ".info", ".warning", ".critical"}) {
            if (pattern.ends_with(type)) {
                if (type != ".debug") {
                    pattern = {};
                }
                pattern.remove_suffix(pattern.empty() ? 0 : type.size());
                break;
            }
        }
        if (!pattern.empty() && Matches(pattern, kCategory)) {
            on = value == "true";
        }
    }
    return on;
}

void InstallWindowsLog(bool on)
{
    const char* rules = std::getenv("QT_LOGGING_RULES");
    g_on = on || (rules != nullptr && BluetoothLogRuleOn(rules));
    SetLinkLogSink({[] { return g_on.load(); },
                    [](std::string_view line) {
                        std::fprintf(stderr, "mmp.bluetooth: %.*s\n", static_cast<int>(line.size()),
                                     line.data());
                        std::fflush(stderr);
                    }});
}

std::string Utf8FromWide(std::wstring_view text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

} // namespace mmp
