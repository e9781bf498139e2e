#pragma once
// Where the service history is kept: a SQLite file on one bench (the default) or a PostgreSQL
// database that the benches of a service centre share. Both keep the same schema, whose
// version lives in the database and is brought forward on opening.

#include "historyevent.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mmp {

// The store cannot be opened, read or written; what() says why, in words for the operator.
class HistoryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct HistoryMeter
{
    std::string address;
    std::optional<std::uint16_t> serial; // the serial number of the meter's newest event
    HistoryTime lastSeen{};
    std::size_t eventCount = 0;
};

struct HistoryFilter
{
    std::optional<std::uint16_t> serial;
    std::optional<std::string> address;
    // Given their defaults, so that a filter written with designated initializers may leave
    // them out.
    std::optional<HistoryTime> since = std::nullopt;  // events at this time or later
    std::optional<std::int64_t> limit = std::nullopt; // the newest this many, at least 1
};

class HistoryStore
{
public:
    virtual ~HistoryStore() = default;

    // Keeps the event and returns its id. An event whose key is already kept is not added
    // again: its id is returned. Throws HistoryError.
    virtual std::int64_t Append(const HistoryEvent& event) = 0;
    // Keeps every event in one transaction (all of them or, on HistoryError, none): the
    // spool's events, with one wait for the disk instead of one each. Returns their ids.
    virtual std::vector<std::int64_t> AppendAll(const std::vector<HistoryEvent>& events) = 0;
    // Every meter, the most recently seen first.
    virtual std::vector<HistoryMeter> Meters() = 0;
    // Hands each event that matches to visit, oldest first, as the store reads it: what the
    // store holds meanwhile does not grow with the number of events. An exception from visit
    // ends the reading and goes on to the caller. Throws HistoryError.
    virtual void EachEvent(const HistoryFilter& filter,
                           const std::function<void(const HistoryEvent&)>& visit) = 0;
    // The events that match, oldest first, all at once: for lists that a person pages through.
    std::vector<HistoryEvent> Events(const HistoryFilter& filter)
    {
        std::vector<HistoryEvent> events;
        EachEvent(filter, [&events](const HistoryEvent& event) { events.push_back(event); });
        return events;
    }
    virtual std::optional<HistoryEvent> Event(std::int64_t id) = 0;
    // "SQLite /home/…/history.sqlite3", "PostgreSQL user@host:port/database": for messages,
    // never with a password (HistoryPlace::description).
    virtual std::string Describe() const = 0;
};

// location: a SQLite file's absolute path, or a PostgreSQL connection string as libpq takes it
// (ResolveHistoryPlace in historylocation.h). Opens, creates the schema on first use and
// migrates an earlier one. Throws HistoryError; HistoryLocationError for a location that names
// no history.
std::unique_ptr<HistoryStore> OpenHistoryStore(const std::string& location);

// MMP_HISTORY when set, else $XDG_DATA_HOME/moisture-meter-programmer/history.sqlite3
// ($HOME/.local/share/… when XDG_DATA_HOME is unset or not absolute).
std::string DefaultHistoryLocation();

} // namespace mmp
