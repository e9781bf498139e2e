#include "argumentvalues.h"

#include <charconv>

namespace mmp {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Exactly count digits at text[at], as a number.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!IsDigit(text[i])) {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t least,
                                         std::int64_t most)
{
    // from_chars takes a minus sign by itself; a number typed here has none.
    if (text.empty() || !IsDigit(text.front())) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size() || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

std::optional<UtcTime> ParseUtcTime(std::string_view text)
{
    using namespace std::chrono;
    const std::optional<int> yearNumber = Digits(text, 0, 4);
    const std::optional<int> monthNumber = Digits(text, 5, 2);
    const std::optional<int> dayNumber = Digits(text, 8, 2);
    if (!yearNumber || !monthNumber || !dayNumber || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const year_month_day date{year(*yearNumber), month(static_cast<unsigned>(*monthNumber)),
                              day(static_cast<unsigned>(*dayNumber))};
    if (!date.ok()) {
        return std::nullopt;
    }
    UtcTime time = sys_days(date);
    if (text.size() == 10) {
        return time;
    }
    // THH:MM, then :SS and .FRACTION, then Z.
    const std::optional<int> hour = Digits(text, 11, 2);
    const std::optional<int> minute = Digits(text, 14, 2);
    if (text[10] != 'T' || !hour || !minute || text.size() < 17 || text[13] != ':' || *hour > 23 ||
        *minute > 59) {
        return std::nullopt;
    }
    time += hours(*hour) + minutes(*minute);
    std::size_t at = 16;
    if (text[at] == ':') {
        const std::optional<int> second = Digits(text, at + 1, 2);
        if (!second || *second > 59) {
            return std::nullopt;
        }
        time += seconds(*second);
        at += 3;
        if (at < text.size() && text[at] == '.') {
            ++at;
            std::int64_t fraction = 0;
            std::size_t count = 0;
            for (; at < text.size() && IsDigit(text[at]); ++at, ++count) {
                fraction = fraction * 10 + (text[at] - '0');
            }
            if (count == 0 || count > 6) {
                return std::nullopt;
            }
            for (; count < 6; ++count) {
                fraction *= 10;
            }
            time += microseconds(fraction);
        }
    }
    if (at + 1 != text.size() || text[at] != 'Z') {
        return std::nullopt;
    }
    return time;
}

} // namespace mmp
