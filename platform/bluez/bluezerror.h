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
    // DoesNotExist, NotAvailable: what the call needs is not there (any more). For
    // ConnectProfile: no profile of the UUID is registered, as after a restart of BlueZ.
    Missing,
    // Any other answer of BlueZ: NotReady, Failed, NotConnected, ...
    Refused,
    // Nobody answered: the call timed out, BlueZ is not on the bus, or the bus is gone.
    NoAnswer,
};

BluezOutcome ToBluezOutcome(const QDBusMessage& reply);

} // namespace mmp
