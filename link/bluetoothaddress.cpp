#include "bluetoothaddress.h"

namespace mmp {
namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

std::optional<BluetoothAddress> BluetoothAddress::Parse(std::string_view text)
{
    if (text.size() != 17) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2) {
            if (text[i] != ':') {
                return std::nullopt;
            }
            continue;
        }
        const int digit = DigitValue(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return BluetoothAddress(value);
}

std::string BluetoothAddress::ToString() const
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(17, ':');
    for (int byte = 0; byte < 6; ++byte) {
        const auto value = static_cast<unsigned>(m_value >> (8 * (5 - byte))) & 0xFFu;
        text[static_cast<std::size_t>(byte * 3)] = kDigits[value >> 4];
        text[static_cast<std::size_t>(byte * 3 + 1)] = kDigits[value & 0x0F];
    }
    return text;
}

} // namespace mmp
