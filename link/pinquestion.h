#pragma once
// The question for a meter's PIN. A meter that pairs the old way (a PIN, usually "0000" or
// "1234") makes the stack ask whoever is behind the program: the window asks the operator in a
// dialog, dlmx answers from --pin.

#include "bluetoothaddress.h"

#include <optional>
#include <string>

namespace mmp {

class PinQuestion
{
public:
    virtual ~PinQuestion() = default;

    // The device of this name and address asks for a PIN. The PIN, or nothing when none is
    // given (cancelled, or none to give). Called on a thread of the stack's while the worker
    // waits for the link; it may block until the operator has answered.
    virtual std::optional<std::string> AskPin(const std::string& deviceName,
                                              BluetoothAddress address) = 0;
    // Whether the last question went unanswered because there was nobody to ask (dlmx without
    // --pin), rather than because the operator cancelled it. Asked before any question too: a
    // stack that can leave the question to the system's own pairing window does so then.
    virtual bool nobodyToAsk() const { return false; }
};

} // namespace mmp
