#pragma once
// What a call to BlueZ came to. The one place that reads org.bluez.Error.* names: the callers
// decide on these outcomes only.

#include "link/connectfailure.h"

#include <QStringList>

class QDBusMessage;

namespace mmp {

enum class BluezOutcome
{
    Done,
    // AlreadyExists, AlreadyConnected: what was asked for holds already, but this call did not
    // bring it about (a ConnectProfile answered so hands no socket over).
    AlreadyDone,
    // InProgress: the same is under way already. For StartDiscovery, our own discovery runs
    // already, or the kernel refused to start one (btd_error_busy() says both alike).
    InProgress,
    // DoesNotExist: what the call needs is not there (any more). ConnectProfile of bluetoothd
    // 5.66 never answers it: a profile it does not know is NotAvailable there.
    Missing,
    // Any other answer of BlueZ: NotReady, NotAvailable, Failed, NotConnected, ...
    Refused,
    // Nobody answered: the call timed out, BlueZ is not on the bus, or the bus is gone.
    NoAnswer,
};

BluezOutcome ToBluezOutcome(const QDBusMessage& reply);
// Whether what the call asked for holds now, brought about by it or already before.
bool Held(const QDBusMessage& reply);

// How the question for the meter's PIN went while the call ran.
enum class PinAnswer
{
    NotAsked,
    Given,
    Cancelled,   // the operator cancelled the question
    NobodyToAsk, // nobody there to answer (dlmx without --pin), or no question set at all
    TimedOut,    // BlueZ stopped waiting for the answer (its 60 s), or it came in its last moments
    Interrupted, // BlueZ cancelled the question: the link was lost or the pairing cancelled
    Withdrawn,   // the call ended while the question was open (a display, whose pairing ended)
};

// Whether the device's service records, as BlueZ lists them (Device1.UUIDs), hold the Serial
// Port. ConnectProfile answers NotAvailable "br-connection-profile-unavailable" both when they
// do not and when no profile is registered for it (connect_profiles() in src/device.c finds
// no service either way): the records tell the two apart.
enum class SerialPortRecord
{
    Absent,
    Present,
};

// Why an open of the link failed, from the failing call's answer (RegisterProfile, Pair,
// ConnectProfile, or StartDiscovery), the PIN question's fate (a question left without a PIN
// explains the refusal that follows it), for NotAvailable the device's records, and whether
// the device was paired when the open began (pairedBefore), so that its link was to be
// authenticated by that pairing. None for a reply that is no error, and for an answer that
// what was asked for holds already.
ConnectFailure ToConnectFailure(const QDBusMessage& reply, PinAnswer pin = PinAnswer::NotAsked,
                                SerialPortRecord record = SerialPortRecord::Absent,
                                bool pairedBefore = false);

// Whether the Serial Port UUID is among these UUIDs, in any case: BlueZ compares them so when
// it connects (find_connectable_service() in src/device.c).
bool HasSerialPort(const QStringList& uuids);

} // namespace mmp
