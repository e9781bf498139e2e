/*
 * Translates single fields of a parameter record between raw bytes and the values an operator
 * works with. The functions keep no state. The setters change just their own field and leave
 * BlockChecksum as it was, so EncodeParamBlock has to run before the record goes out.
 */
#include "paramfields.h"

#include <algorithm>
#include <cstring>

namespace mmp {

std::int32_t UsageCountValue(const ParamBlock& rec)
{
    const std::int32_t value = rec.UsageCount[0] << 16 | rec.UsageCount[1] << 8 | rec.UsageCount[2];
    // Bit 23 is the sign: FF FF FE is 16777214, and less 16777216 that is -2.
    return value >= 0x800000 ? value - 0x1000000 : value;
}

void SetUsageCount(ParamBlock& rec, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    rec.UsageCount = {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                      static_cast<std::uint8_t>(bits)};
}

bool IsDateUnset(const DateBytes& bytes)
{
    return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0;
}

DateBytes DateBytesOf(const CalendarDate& date)
{
    // 2048 is a multiple of 256, so adding 48 has the effect of subtracting 2000: 2024 gives 2072
    // mod 256 = 24.
    return {static_cast<std::uint8_t>((date.year + 48) % 256),
            static_cast<std::uint8_t>(date.month - 1), static_cast<std::uint8_t>(date.day - 1)};
}

int FebruaryLength(int yearIndex)
{
    return yearIndex >= 0 && yearIndex % 4 == 0 ? 29 : 28;
}

int DaysInMonth(int yearIndex, int monthIndex)
{
    switch (monthIndex) {
    case 1:
        return FebruaryLength(yearIndex);
    case 3:
    case 5:
    case 8:
    case 10:
        return 30;
    default:
        return 31;
    }
}

std::optional<CalendarDate> CalendarDateOf(const DateBytes& bytes)
{
    // The Gregorian calendar here, not the selectors' every-fourth-year rule: 2100 is no leap
    // year.
    const int year = 2000 + bytes[0];
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = bytes[1] == 1 ? (leap ? 29 : 28) : DaysInMonth(0, bytes[1]);
    // The day byte counts from 0, so it must stay below days: 28 is refused for February 2100.
    if (bytes[1] > 11 || bytes[2] >= days) {
        return std::nullopt;
    }
    return CalendarDate{2000 + bytes[0], bytes[1] + 1, bytes[2] + 1};
}

bool PrintoutOn(const ParamBlock& rec)
{
    return rec.PrintoutFlag == 0xFF;
}

std::uint8_t PrintoutByte(bool on)
{
    return on ? 0xFF : 0x00;
}

// The view points into rec, so it must not outlive it.
std::string_view InfoTextBytes(const ParamBlock& rec)
{
    const auto* text = reinterpret_cast<const char*>(rec.InfoText.data());
    return {text, strnlen(text, rec.InfoText.size())};
}

void SetInfoTextBytes(ParamBlock& rec, std::string_view text)
{
    // Clearing first leaves zeros behind a shorter text. The text must not be a view of this same
    // field, or it is wiped before the copy.
    rec.InfoText.fill(0);
    std::memcpy(rec.InfoText.data(), text.data(), std::min(text.size(), rec.InfoText.size()));
}

} // namespace mmp
