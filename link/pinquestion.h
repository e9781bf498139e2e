#pragma once
// The questions a meter's pairing asks of whoever is behind the program. A meter that pairs the
// old way asks for a PIN (usually "0000" or "1234"); one that pairs by Secure Simple Pairing
// asks for the passkey it shows, asks to confirm that it shows the same passkey as the PC, or
// wants a passkey or PIN that the PC shows typed on its keys. The window asks the operator in a
// dialog, dlmx answers from its command line.
//
// The stack waits only so long for an answer (BlueZ 60 s): the question says how long, and the
// stack withdraws it once that time is up or the pairing ended without it, so that the dialog
// goes and a late answer is never taken for a wrong one.

#include "bluetoothaddress.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mmp {

enum class PairingAsk
{
    Pin,     // a PIN of 1 to 16 characters (legacy pairing)
    Passkey, // the six-digit passkey the meter shows, to be typed here
    Confirm, // whether the meter shows this passkey (numeric comparison)
    Display, // this passkey or PIN is to be typed on the meter; nothing to answer
};

struct PairingQuestion
{
    PairingAsk kind = PairingAsk::Pin;
    std::string deviceName;
    BluetoothAddress address;
    // Confirm and Display: the passkey (six digits) or PIN to compare or to type on the meter.
    std::string shown;
    // How long from now the stack waits for the answer; zero when it does not say.
    std::chrono::milliseconds wait{0};
    // Names the question for Withdraw; each question of a stack has a greater one.
    std::uint64_t serial = 0;
};

class PinQuestion
{
public:
    virtual ~PinQuestion() = default;

    // The device of this name and address asks for a PIN. The PIN, or nothing when none is
    // given (cancelled, or none to give). Called on a thread of the stack's while the worker
    // waits for the link; it may block until the operator has answered.
    virtual std::optional<std::string> AskPin(const std::string& deviceName,
                                              BluetoothAddress address) = 0;

    // Any question, asked as AskPin is. Pin and Passkey: the text typed, or nothing. Confirm:
    // a value (any) when the operator confirmed, nothing when not. Display: returns once the
    // question is withdrawn, or with nothing when the operator wants the pairing stopped. By
    // default a PIN or passkey is asked through AskPin, a confirmation is refused (never
    // given blindly) and a display is shown nowhere.
    virtual std::optional<std::string> Ask(const PairingQuestion& question)
    {
        switch (question.kind) {
        case PairingAsk::Pin:
        case PairingAsk::Passkey:
            return AskPin(question.deviceName, question.address);
        case PairingAsk::Display:
            return std::string();
        case PairingAsk::Confirm:
            break;
        }
        return std::nullopt;
    }

    // Any thread: the question of this serial is no longer wanted (the stack stopped waiting,
    // or the pairing ended without it). Its Ask returns nothing soon, also when it had not
    // started yet; an answer that comes all the same is not used.
    virtual void Withdraw(std::uint64_t /*serial*/) {}

    // Whether the last question went unanswered because there was nobody to ask (dlmx without
    // --pin), rather than because the operator cancelled it. Asked before any question too: a
    // stack that can leave the question to the system's own pairing window does so then.
    virtual bool nobodyToAsk() const { return false; }
};

} // namespace mmp
