#pragma once
// Values a person types on dlmx's command line, read strictly: a number is decimal digits and
// nothing else (a leading zero never means octal, "0x" never hexadecimal, no sign, no blank),
// a time is ISO 8601 in UTC. What is not exactly that is refused, never read as something near.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mmp {

// The number the decimal digits spell, when it lies in least..most.
std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t least,
                                         std::int64_t most);

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-12-01" (its midnight) or "2026-12-01T08:30Z", "2026-12-01T08:30:15Z",
// "2026-12-01T08:30:15.250Z" (up to the microsecond, the form dlmx history prints).
std::optional<UtcTime> ParseUtcTime(std::string_view text);

} // namespace mmp
