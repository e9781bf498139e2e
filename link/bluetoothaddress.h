#pragma once
// A Bluetooth device address: 48 bits, written "AA:BB:CC:DD:EE:FF" with AA the most significant
// byte (the order BlueZ and the meter's label use).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mmp {

class BluetoothAddress
{
public:
    constexpr BluetoothAddress() = default;
    // The lower 48 bits of value; the upper 16 are dropped.
    constexpr explicit BluetoothAddress(std::uint64_t value) : m_value(value & kMask) {}

    // Six pairs of hexadecimal digits (either case) separated by colons; nothing else, not
    // even a blank.
    static std::optional<BluetoothAddress> Parse(std::string_view text);
    // Upper-case digits.
    std::string ToString() const;

    constexpr std::uint64_t value() const { return m_value; }
    constexpr bool isNull() const { return m_value == 0; }

    friend constexpr auto operator<=>(const BluetoothAddress&, const BluetoothAddress&) = default;

private:
    static constexpr std::uint64_t kMask = 0xFFFF'FFFF'FFFFu;
    std::uint64_t m_value = 0;
};

} // namespace mmp
