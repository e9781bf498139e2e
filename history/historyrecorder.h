#pragma once
// Keeps history events without ever standing in the meter's way: Keep() only queues, a thread
// of the recorder's own writes to the store. An event the store cannot take (a read-only file,
// a full disk, a server that is down) goes to the spool file and reaches the store, once, when
// the store takes events again; the program is told once that the history is unavailable.
//
//   window / dlmx --Keep--> queue --recorder's thread--> store
//                                          \--store fails--> spool --store back--> store

#include "historystore.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace mmp {

// Where the events wait that the history at location could not take yet: one spool per
// history, so that they reach the history they were kept for and no other, however often the
// bench changes its history or rewords its location meanwhile. The folder
// $XDG_DATA_HOME/moisture-meter-programmer/spool/NAME, NAME the first 16 lower-case
// hexadecimal digits of the SHA-256 of the history's target (HistoryPlace::target). Throws
// HistoryLocationError for a location that names no history.
std::filesystem::path HistorySpoolOf(const std::string& location);

// The spool file of earlier releases, named from the location's text: history-spool for the
// default history, history-spool-DIGEST beside it for another (DIGEST the first 16 hexadecimal
// digits of the SHA-256 of the location, a file's as its absolute, lexically normal path).
std::filesystem::path LegacyHistorySpoolOf(const std::string& location);

struct HistoryRecorderOptions
{
    std::string location = DefaultHistoryLocation(); // as OpenHistoryStore takes it
    std::filesystem::path spool{};                   // empty: LegacyHistorySpoolOf(location)
    // How long after a failure the store is tried again while events wait in the spool.
    std::chrono::milliseconds retry{30'000};
    // Called on the recorder's thread, once per recorder, the first time the store fails (an
    // event goes to the spool or cannot be kept at all, or the spool cannot be emptied), with
    // the reason in words.
    std::function<void(const std::string& reason)> onUnavailable{};
    // Opens the store; OpenHistoryStore(location) when empty. Tests give a store of their own
    // that fails as they choose.
    std::function<std::unique_ptr<HistoryStore>()> openStore{};
};

// The spool the recorder of options uses.
std::filesystem::path SpoolOf(const HistoryRecorderOptions& options);

class HistoryRecorder
{
public:
    explicit HistoryRecorder(HistoryRecorderOptions options = {});
    // Writes what is queued (to the store or the spool), then ends.
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder&) = delete;
    HistoryRecorder& operator=(const HistoryRecorder&) = delete;

    // Queues the event; fills in what is empty of key, time, station and operator. Never waits
    // for the store.
    void Keep(HistoryEvent event);
    // Waits until every event kept so far is in the store or the spool.
    void Flush();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mmp
