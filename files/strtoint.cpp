/*
 * Reads decimal or hexadecimal text as a signed 32-bit integer, and trims text. Both conversions
 * share one parser, so they accept the same input and differ only in how they report failure: an
 * exception or an empty optional.
 */
#include "strtoint.h"

#include "record/paramblock.h"

#include <optional>

namespace mmp {
namespace {

std::string ConversionMessage(std::string_view text)
{
    std::string message = "''";
    message += text;
    message += "'' is not a valid integer value";
    return message;
}

// Leading spaces are skipped, but the digits must run to the end: "12 " fails.
std::optional<std::int32_t> Parse(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Without this, empty text, a lone sign or a bare "0x" would read as 0.
    if (i == s.size()) {
        return std::nullopt;
    }
    if (hex) {
        // Up to 32 bits, taken as two's complement: "$FFFFFFFF" is -1.
        std::uint32_t value = 0;
        for (; i < s.size(); ++i) {
            char digit = s[i];
            // Tested before the shift, which would push the top digit out from 0x10000000 on;
            // leading zeros cost nothing.
            if (!HexDigitValue(digit) || value > 0x0FFFFFFFu) {
                return std::nullopt;
            }
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        if (negative) {
            value = 0u - value;
        }
        return static_cast<std::int32_t>(value);
    }
    // The negative side reaches one further: "-2147483648" passes, "2147483648" fails.
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
        // Checking at every digit keeps the 64-bit value from overflowing, however long the text.
        if (value > limit) {
            return std::nullopt;
        }
    }
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                    : static_cast<std::int32_t>(value);
}

} // namespace

ConversionError::ConversionError(std::string_view text)
    : std::runtime_error(ConversionMessage(text)), m_text(text), m_message(ConversionMessage(text))
{
}

std::int32_t StrToInt(std::string_view text)
{
    if (const auto value = Parse(text)) {
        return *value;
    }
    throw ConversionError(text);
}

std::optional<std::int32_t> TryStrToInt(std::string_view text)
{
    return Parse(text);
}

std::string_view Trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsTrimmed(text[begin])) {
        ++begin;
    }
    // Stops at begin, so all-blank text gives an empty view. The result points into the caller's
    // characters.
    while (end > begin && IsTrimmed(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

} // namespace mmp
