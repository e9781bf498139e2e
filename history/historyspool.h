#pragma once
// The events the store could not take yet: a text file, one line per event (a JSON object with
// the records in hexadecimal), which the window and dlmx of one user share. Each program adds
// and drains it under the file's lock, so that their lines never interleave, and a line is on
// the disk before Add returns.

#include "historyevent.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mmp {

class HistorySpool
{
public:
    explicit HistorySpool(std::filesystem::path file) : m_file(std::move(file)) {}

    // Returns an empty string, or why the event could not be spooled.
    std::string Add(const HistoryEvent& event);
    // True when the file holds no event (or is missing).
    bool Empty() const;
    // Hands the spooled events to take, oldest first, then empties the spool; when take throws
    // (HistoryError) the spool keeps every event. Given twice (a crash before the spool was
    // emptied), the store keeps an event once: by its key.
    void Drain(const std::function<void(const std::vector<HistoryEvent>&)>& take);

    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
};

std::string SpoolLine(const HistoryEvent& event); // without the line end
std::optional<HistoryEvent> ParseSpoolLine(const std::string& line);

} // namespace mmp
