#pragma once
// The history's events and meters in the operator's words: times in local time (the store's
// UTC for tips), what each event was, how it ended, and a name to refer to an event by.

#include "history/historyevent.h"

#include <QString>
#include <optional>

namespace HistoryTexts {

QString localTime(const mmp::HistoryTime& time); // "2027-01-04 10:15:02"
QString utcTime(const mmp::HistoryTime& time);   // "2027-01-04T09:15:02.123Z"
// "write, acknowledged"
QString kind(const mmp::HistoryEvent& event);
// An upload's file and counts before its outcome: "cal.hex (12 of 312 records sent): ..."
QString outcome(const mmp::HistoryEvent& event);
// "?" for a meter whose serial number is not known.
QString serial(const std::optional<std::uint16_t>& serial);
// "the read of 2027-01-04 10:15:02"
QString eventName(const mmp::HistoryEvent& event);

} // namespace HistoryTexts
