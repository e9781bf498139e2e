#include "commandlinepin.h"

#include <algorithm>
#include <cstdio>

namespace mmp {
namespace {

// A passkey is a number of at most six digits.
bool IsPasskey(const std::string& text)
{
    return !text.empty() && text.size() <= 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void Say(const std::string& message)
{
    std::fprintf(stderr, "dlmx: %s\n", message.c_str());
}

} // namespace

std::optional<std::string> CommandLinePin::AskPin(const std::string& deviceName,
                                                  BluetoothAddress address)
{
    PairingQuestion question;
    question.deviceName = deviceName;
    question.address = address;
    return Ask(question);
}

// Asked on a thread of the stack's, one question at a time.
std::optional<std::string> CommandLinePin::Ask(const PairingQuestion& question)
{
    std::optional<std::string> answer;
    switch (question.kind) {
    case PairingAsk::Pin:
        answer = m_pin;
        break;
    case PairingAsk::Passkey:
        if (m_pin && IsPasskey(*m_pin)) {
            answer = m_pin;
        }
        break;
    case PairingAsk::Confirm:
        if (m_confirm) {
            Say("confirmed the passkey " + question.shown + " for the meter " +
                question.address.ToString() +
                " (--confirm); the meter must show the same, else refuse it there");
            answer = std::string();
        }
        break;
    case PairingAsk::Display:
        Say("type " + question.shown + " on the meter " + question.address.ToString() +
            " to pair with it");
        return std::string();
    }
    const std::lock_guard lock(m_mutex);
    if (answer) {
        m_unanswered.reset();
    } else {
        m_unanswered = question;
    }
    return answer;
}

bool CommandLinePin::nobodyToAsk() const
{
    const std::lock_guard lock(m_mutex);
    return m_unanswered.has_value();
}

std::optional<PairingQuestion> CommandLinePin::unanswered() const
{
    const std::lock_guard lock(m_mutex);
    return m_unanswered;
}

} // namespace mmp
