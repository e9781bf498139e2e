#pragma once
// The pairing questions answered from dlmx's command line, without asking anybody: the PIN of
// --pin for a meter that pairs the old way, and --pin as the passkey a meter shows (a meter
// without keys shows the same one each time); a passkey to compare is confirmed only with
// --confirm, and dlmx prints it so that the operator can check it on the meter; a passkey or
// PIN to type on the meter is printed. The PIN is a secret: it is handed to the stack and
// nowhere else, never printed nor logged.

#include "link/pinquestion.h"

#include <mutex>
#include <optional>
#include <string>

namespace mmp {

class CommandLinePin final : public PinQuestion
{
public:
    explicit CommandLinePin(std::optional<std::string> pin, bool confirm = false)
        : m_pin(std::move(pin)), m_confirm(confirm)
    {
    }

    std::optional<std::string> AskPin(const std::string& deviceName,
                                      BluetoothAddress address) override;
    std::optional<std::string> Ask(const PairingQuestion& question) override;
    bool nobodyToAsk() const override;

    // The question last left without an answer, for lack of an option; nothing when none was.
    std::optional<PairingQuestion> unanswered() const;

private:
    const std::optional<std::string> m_pin;
    const bool m_confirm;
    mutable std::mutex m_mutex; // asked on the stack's thread, read on the main one
    std::optional<PairingQuestion> m_unanswered;
};

} // namespace mmp
