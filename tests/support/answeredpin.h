#pragma once
// The operator, or dlmx's --pin, with the answer given beforehand: every question for a PIN or a
// passkey is answered alike, a passkey to compare is confirmed when there is an answer, and each
// question is noted with the device that asked, what it showed and the thread it was asked on.

#include "link/pinquestion.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mmp::test {

class AnsweredPin : public PinQuestion
{
public:
    // pin: the answer, nothing for a cancelled question; nobody: nobody there to ask.
    explicit AnsweredPin(std::optional<std::string> pin, bool nobody = false)
        : m_pin(std::move(pin)), m_nobody(nobody)
    {
    }

    std::optional<std::string> AskPin(const std::string& deviceName,
                                      BluetoothAddress address) override
    {
        const std::lock_guard lock(m_mutex);
        m_asked.push_back({deviceName, address, std::this_thread::get_id(), {}});
        return m_pin;
    }
    std::optional<std::string> Ask(const PairingQuestion& question) override
    {
        if (question.kind == PairingAsk::Pin || question.kind == PairingAsk::Passkey) {
            return AskPin(question.deviceName, question.address);
        }
        const std::lock_guard lock(m_mutex);
        m_asked.push_back(
            {question.deviceName, question.address, std::this_thread::get_id(), question.shown});
        return question.kind == PairingAsk::Display ? std::optional<std::string>("") : m_pin;
    }
    bool nobodyToAsk() const override { return m_nobody; }

    struct Asked
    {
        std::string name;
        BluetoothAddress address;
        std::thread::id thread;
        std::string shown; // a passkey to compare or to type on the meter
    };
    std::vector<Asked> asked() const
    {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    const std::optional<std::string> m_pin;
    const bool m_nobody;
    mutable std::mutex m_mutex;
    std::vector<Asked> m_asked;
};

} // namespace mmp::test
