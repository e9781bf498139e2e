#pragma once
// The PIN question answered from dlmx's command line: the PIN of --pin, or, without it, nothing,
// with nobody to ask. The PIN is a secret: it is handed to the stack and nowhere else, never
// printed nor logged.

#include "link/pinquestion.h"

#include <optional>
#include <string>

namespace mmp {

class CommandLinePin final : public PinQuestion
{
public:
    explicit CommandLinePin(std::optional<std::string> pin) : m_pin(std::move(pin)) {}

    std::optional<std::string> AskPin(const std::string& deviceName,
                                      BluetoothAddress address) override;
    bool nobodyToAsk() const override { return !m_pin; }

private:
    const std::optional<std::string> m_pin;
};

} // namespace mmp
