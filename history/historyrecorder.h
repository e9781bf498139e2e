#pragma once
// Keeps history events without ever standing in the meter's way, and without losing one the
// program has reported: Keep() writes the event to its history's spool (one synced file)
// before it returns, and a thread of the recorder's own hands the spool to the store. While
// the store cannot take events (a read-only file, a full disk, a server that is down) they wait
// in the spool and the store is tried again after a while; the program is told each new reason.
//
//   window / dlmx --Keep--> spool (on disk) --recorder's thread--> store
//                              \--spool cannot be written--> queue in memory --> store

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
// The spool file of earlier releases, taken into the spool once, named from the location's
// text: history-spool for the default history, history-spool-DIGEST beside it for another
// (DIGEST the first 16 hexadecimal digits of the SHA-256 of the location, a file's as its
// absolute, lexically normal path).
std::filesystem::path LegacyHistorySpoolOf(const std::string& location);

struct HistoryRecorderOptions
{
    std::string location = DefaultHistoryLocation(); // as OpenHistoryStore takes it
    std::filesystem::path spool{};                   // empty: HistorySpoolOf(location)
    // How long after a failure the store is tried again while events wait in the spool.
    std::chrono::milliseconds retry{30'000};
    // How long Flush and the recorder's end wait for a store that is slow to answer (a locked
    // file, a server that takes connections and says nothing): the events are on the disk in
    // the spool already, and the next recorder delivers them.
    std::chrono::milliseconds patience{2'000};
    // Called with the reason in words whenever the store or the spool fails for a reason not
    // told before by this recorder (an event waits in the spool or in memory, the spool cannot
    // be emptied): on the recorder's thread, or on Keep's caller when the spool cannot be
    // written.
    std::function<void(const std::string& reason)> onUnavailable{};
    // Called on the recorder's thread when files of the spool could not be read: they are kept
    // in folder, and said once each.
    std::function<void(std::size_t count, const std::filesystem::path& folder)> onSetAside{};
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
    // Takes what was kept since the last try to the store, waiting for it at most the
    // patience; then ends. A store that has not answered by then is left to finish alone.
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder&) = delete;
    HistoryRecorder& operator=(const HistoryRecorder&) = delete;

    // Fills in what is empty of key, time, station and operator, writes the event to the
    // spool (on disk when this returns) and has the recorder's thread take it to the store.
    // Never waits for the store. Returns the event's key: an event kept again under it (an
    // upload brought up to date) replaces it.
    std::string Keep(HistoryEvent event);
    // Waits until the store has been tried with every event kept so far: they are in the store,
    // or the store failed and they wait in the spool; at most the patience. While the store is
    // waited out after a failure, returns at once.
    void Flush();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mmp
