#pragma once
// The events that wait for a history: the journal every event goes to before the program says
// that the work it records is done, and where events stay while the store cannot take them.
// One folder per history, one file per event, which the window and dlmx of one user share:
//
//   FOLDER/target           the history the events wait for, in words (never a password)
//   FOLDER/KEY.event        one event: its spool line; an event kept again under its key (an
//                           upload brought up to date) replaces the file
//   FOLDER/.KEY.TOKEN.tmp   an event being written, FOLDER/.KEY.TOKEN.claimed one being
//                           delivered, by the program that holds the mark FOLDER/.TOKEN.running
//   FOLDER/unreadable/      files that could not be read, set aside, never deleted
//
// A file is written under a temporary name, synced and renamed, so that a crash or a full disk
// leaves either the whole event or none under its name. Draining claims each file by renaming
// it first, so that two programs never deliver one file twice and a newer version of an event
// written meanwhile is not removed with the older one. A program holds its mark while it writes
// or drains (SpoolMark): files named with a token whose mark no one holds were left by a program
// that ended, and a claimed one is delivered by the next drain.

#include "historyevent.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

struct SpoolDrain
{
    std::size_t delivered = 0; // events the store took
    std::size_t setAside = 0;  // files that could not be read, moved to unreadable/
};

class HistorySpool
{
public:
    // description: the history the spool's events are for, as messages name it.
    explicit HistorySpool(std::filesystem::path folder, std::string description = {});

    // Writes the event, durable (the file and the folder synced) when this returns. Returns an
    // empty string, or why the event could not be written.
    std::string Add(const HistoryEvent& event) const;
    // True when no event waits (or the folder is missing).
    bool Empty() const;
    // Hands the waiting events to take, oldest first, then removes their files; counts says
    // how many went and how many files were set aside, also when take throws (HistoryError):
    // then every event stays. Given twice (a crash before the files were removed), the store
    // keeps an event once: by its key. Throws HistoryError when the folder cannot be read.
    void Drain(const std::function<void(const std::vector<HistoryEvent>&)>& take,
               SpoolDrain& counts) const;
    // An earlier release's spool: one file, one line per event. Each line becomes an event
    // here, a line that cannot be read goes to unreadable/, and the file is removed once all
    // are kept. Returns an empty string, or why it could not (the file is then left as it is).
    std::string Import(const std::filesystem::path& lines, SpoolDrain& counts) const;

    const std::filesystem::path& folder() const { return m_folder; }
    std::filesystem::path unreadableFolder() const { return m_folder / "unreadable"; }

private:
    std::filesystem::path m_folder;
    std::string m_description;
};

// Whether a file of a spool folder is, by its name, an event that waits for the store: one
// written (KEY.event), or one that a program took for the store and may not have delivered
// (.KEY.TOKEN.claimed).
bool WaitingEventName(std::string_view name);

// One event as a line of text (without the line end), and back. Parsing is strict: a field of
// the wrong type or range, a record that is not 257 bytes or an unknown kind gives nullopt.
std::string SpoolLine(const HistoryEvent& event);
std::optional<HistoryEvent> ParseSpoolLine(const std::string& line);

} // namespace mmp
