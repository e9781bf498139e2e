#pragma once
// The number conversion every text field of the window goes through, and the trim used on
// data records. Texts are UTF-8.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mmp {

// The conversion error shown in the application's exception box.
class ConversionError : public std::runtime_error
{
public:
    explicit ConversionError(std::string_view text);
    const std::string& text() const { return m_text; }
    // The whole message: what() ends at a zero byte of the text, this does not.
    const std::string& message() const { return m_message; }

private:
    std::string m_text;
    std::string m_message;
};

// Leading blanks, at most one '+' or '-', then decimal digits, or hexadecimal digits after
// '$', 'x', 'X', "0x" or "0X"; nothing may follow. Decimal values must fit 32 signed bits,
// hexadecimal ones 32 bits. Throws ConversionError for anything else, the empty text included.
std::int32_t StrToInt(std::string_view text);
// The same conversion without the error, for the many texts that are only tested.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// What Trim removes: every character with a code up to 32.
constexpr bool IsTrimmed(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

// Removes every IsTrimmed character from both ends.
std::string_view Trim(std::string_view text);

} // namespace mmp
