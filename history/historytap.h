#pragma once
// Turns what the worker reports (LinkResult) into history events, for the window and dlmx
// alike: a record read, a record written with the one the meter held before it, an upload
// with its data file. It remembers, per link, the record the meter holds.

#include "historyrecorder.h"
#include "link/linkresult.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mmp {

class HistoryTap
{
public:
    explicit HistoryTap(HistoryRecorder& recorder);

    // Call from the notification ReportResult (any thread the notifications come on).
    void Observe(const LinkResult& result);
    // An upload of this file starts: its name and SHA-256 go with the upload's result.
    void BeginUpload(const std::filesystem::path& file);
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
};

// The SHA-256 of the file's bytes in 64 lower-case hexadecimal digits; empty when it cannot be
// read.
std::string FileSha256(const std::filesystem::path& file);

} // namespace mmp
