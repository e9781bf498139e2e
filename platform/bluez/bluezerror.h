#pragma once
// What a call to BlueZ came to. The one place that reads org.bluez.Error.* names: the callers
// decide on these outcomes only.

#include "link/connectfailure.h"

class QDBusMessage;

namespace mmp {

enum class BluezOutcome
{
    Done,
    // AlreadyExists, AlreadyConnected: what was asked for holds already, but this call did not
    // bring it about (a ConnectProfile answered so hands no socket over).
    AlreadyDone,
    // InProgress: the same is under way already; for StartDiscovery, our own discovery.
    InProgress,
    // DoesNotExist: what the call needs is not there (any more). For ConnectProfile: BlueZ
    // knows no profile of ours, as after a restart of BlueZ that went unseen.
    Missing,
    // Any other answer of BlueZ: NotReady, NotAvailable, Failed, NotConnected, ...
    Refused,
    // Nobody answered: the call timed out, BlueZ is not on the bus, or the bus is gone.
    NoAnswer,
};

BluezOutcome ToBluezOutcome(const QDBusMessage& reply);

// How the question for the meter's PIN went while the call ran.
enum class PinAnswer
{
    NotAsked,
    Given,
    Cancelled,   // the operator cancelled the question
    NobodyToAsk, // nobody there to answer (dlmx without --pin), or no question set at all
};

// Why an open of the link failed, from the failing call's answer (RegisterProfile, Pair or
// ConnectProfile) and the PIN question's fate: a question left without a PIN explains the
// refusal that follows it. pairedBefore: the device was paired when the open began, so that
// its link was to be authenticated by that pairing. None for a reply that is no error.
ConnectFailure ToConnectFailure(const QDBusMessage& reply, PinAnswer pin = PinAnswer::NotAsked,
                                bool pairedBefore = false);

} // namespace mmp
