#pragma once
// Turns what the worker reports (LinkResult) into history events, for the window and dlmx
// alike: a record read, a record written with the one the meter held before it, an upload
// with its data file. It remembers, per link, the record the meter holds.

#include "historyrecorder.h"
#include "link/linkresult.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mmp {

class HistoryTap
{
public:
    // progressPeriod: how often an upload under way is brought up to date in the history.
    explicit HistoryTap(HistoryRecorder& recorder,
                        std::chrono::milliseconds progressPeriod = std::chrono::seconds(2));

    // Call from the notification ReportResult (any thread the notifications come on).
    void Observe(const LinkResult& result);
    // An upload of this file starts: its name and SHA-256 go with the upload's result.
    void BeginUpload(const std::filesystem::path& file);
    // From the notifications BeginUploadProgress and StepUploadProgress: the upload's event is
    // kept as it starts and brought up to date as records go (every progressPeriod), so that an
    // upload cut off by a crash leaves how many records the meter took.
    void UploadStarted(std::size_t recordCount);
    void UploadStep();
    // dlmx --verify: the record read back after a write, and whether it is the one sent;
    // outcome in words (dlmx's own line), or a plain one when empty.
    void Verified(const BluetoothAddress& address, const ParamBlock& readBack, bool matches,
                  std::string outcome = {});

private:
    HistoryRecorder& m_recorder;
    std::mutex m_lock;
    // Per link, the record the meter holds: the one read, or the last one it acknowledged.
    std::map<BluetoothAddress, ParamWireBytes> m_held;
    std::string m_uploadFile;
    std::string m_uploadSha256;
    // The upload under way: its event, kept again under its key as it goes.
    std::chrono::milliseconds m_progressPeriod;
    std::optional<HistoryEvent> m_upload;
    std::chrono::steady_clock::time_point m_uploadKept;
};

// The SHA-256 of the file's bytes in 64 lower-case hexadecimal digits; empty when it cannot be
// read.
std::string FileSha256(const std::filesystem::path& file);

} // namespace mmp
