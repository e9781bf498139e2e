/*
 * Turns a Bluetooth address between its 17-character text and a 48-bit number, the first pair
 * being the highest byte, so that both directions agree.
 */
#include "bluetoothaddress.h"

#include "record/paramblock.h"

namespace mmp {

std::optional<BluetoothAddress> BluetoothAddress::Parse(std::string_view text)
{
    if (text.size() != 17) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Places 2, 5, 8, 11 and 14 hold the colons.
        if (i % 3 == 2) {
            if (text[i] != ':') {
                return std::nullopt;
            }
            continue;
        }
        char digit = text[i];
        if (!HexDigitValue(digit)) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint8_t>(digit);
    }
    return BluetoothAddress(value);
}

std::string BluetoothAddress::ToString() const
{
    std::string text(17, ':');
    for (int byte = 0; byte < 6; ++byte) {
        // Byte 0 is shifted down by 40 bits, byte 5 by none; 0x2F there fills places 15 and 16.
        const auto value = static_cast<unsigned>(m_value >> (8 * (5 - byte))) & 0xFFu;
        text[static_cast<std::size_t>(byte * 3)] = HexDigit(static_cast<std::uint8_t>(value >> 4));
        text[static_cast<std::size_t>(byte * 3 + 1)] =
            HexDigit(static_cast<std::uint8_t>(value & 0x0F));
    }
    return text;
}

} // namespace mmp
