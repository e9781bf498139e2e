#pragma once
// The history in a SQLite file: one bench's store, shared by the window and dlmx on it. WAL mode
// lets one write while the other reads; a busy time-out lets both write.

#include "historystore.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace mmp {

struct SqliteHistoryOptions
{
    // How long a write waits for the other program's write to end.
    std::chrono::milliseconds busyTimeOut{5'000};
    // The most pages the file may grow to (PRAGMA max_page_count): a disk that fills up, for
    // the tests of what happens then.
    std::optional<std::int64_t> maxPageCount;
};

// Creates the file and its folders (private to the user) when missing. Throws HistoryError.
std::unique_ptr<HistoryStore> OpenSqliteHistoryStore(const std::filesystem::path& file,
                                                     const SqliteHistoryOptions& options = {});

} // namespace mmp
