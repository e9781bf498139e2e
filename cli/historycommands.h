#pragma once
// dlmx history: the service history's events, and the record of one of them in the form
// `dlmx write` takes, so that a meter can be given back what it held.

#include "commands.h"
#include "history/historystore.h"
#include "historylisting.h"

#include <cstdint>
#include <string>

namespace mmp {

// location: as OpenHistoryStore takes it. Each event is printed as the store reads it.
int RunHistoryList(const std::string& location, const HistoryFilter& filter, HistoryFormat format);
// before: the record the meter held before a write, instead of the event's own record.
int RunHistoryShow(const std::string& location, std::int64_t id, bool before, RecordFormat format);

} // namespace mmp
