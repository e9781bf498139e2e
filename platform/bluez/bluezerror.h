#pragma once
// What a call to BlueZ came to. The one place that reads org.bluez.Error.* names: the callers
// decide on these outcomes only.

class QDBusMessage;

namespace mmp {

enum class BluezOutcome
{
    Done,
    // AlreadyExists, AlreadyConnected, InProgress: what was asked for holds already, but this
    // call did not bring it about (a ConnectProfile answered so hands no socket over).
    AlreadyDone,
    // Any other answer of BlueZ: NotReady, Failed, NotAvailable, DoesNotExist, ...
    Refused,
    // Nobody answered: the call timed out, BlueZ is not on the bus, or the bus is gone.
    NoAnswer,
};

BluezOutcome ToBluezOutcome(const QDBusMessage& reply);

} // namespace mmp
