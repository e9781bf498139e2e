#pragma once
// The worker's notifications without a window: each is counted, the record that the worker
// shows is kept and so is the result of the last work that failed, the record to write is handed
// over when the worker collects it, a search is announced where the window shows its prompt,
// an upload's progress goes to an UploadProgress, and every result to the history. What dlmx
// says of a result comes after the history has it: an upload's last line waits for the
// upload's result. Main thread only, like every notification.

#include "link/btnotifications.h"
#include "uploadprogress.h"
#include "workhistory.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace mmp {

class HeadlessNotifications final : public BTNotifications
{
public:
    struct Counts
    {
        std::size_t searchesHidden = 0;
        std::size_t noRadio = 0;
        std::size_t connectingShown = 0;
        std::size_t connectingHidden = 0;
        std::size_t connectedViews = 0;
        std::size_t disconnectedViews = 0;
        std::size_t linksLost = 0;
        std::size_t connectsFailed = 0;
        std::size_t shown = 0;
        std::size_t collected = 0;
        // The results of a write the meter acknowledged, and of uploads that went to their end:
        // counted once the history has them, as every result.
        std::size_t written = 0;
        std::size_t uploadsEnded = 0;
        std::size_t workFailed = 0; // results Refused or Lost
    };

    const Counts& counts() const { return m_counts; }
    // The record of the last ShowParameters.
    const std::optional<ParamBlock>& shown() const { return m_shown; }
    // Why the last open failed.
    ConnectFailure connectFailure() const { return m_connectFailure; }
    // The devices without a name that the last search saw, when it ended without the meter.
    std::size_t nameless() const { return m_nameless; }
    // The last result Refused or Lost: which work, and what the meter answered. Its record is
    // never kept (the worker only lends it).
    const LinkResult& failure() const { return m_failure; }
    // What CollectParameters hands the worker.
    void setRecordToWrite(const ParamBlock& record) { m_toWrite = record; }
    void setUploadProgress(UploadProgress* progress) { m_progress = progress; }
    // Told every result, whatever became of the work; nothing: no history is kept.
    void setHistory(WorkHistory* history) { m_history = history; }
    // Written to standard error as each search begins; empty: nothing.
    void setSearchNotice(std::string line) { m_searchNotice = std::move(line); }

    void ShowSearching() override;
    void HideSearching() override { ++m_counts.searchesHidden; }
    // Written to standard error, terminal or not: it may explain a search that finds nothing.
    void ReportDiscoveryRefused() override;
    void ReportNamelessDevices(std::size_t count) override { m_nameless = count; }
    void ReportNoRadio() override { ++m_counts.noRadio; }
    void ShowConnecting() override { ++m_counts.connectingShown; }
    void HideConnecting() override { ++m_counts.connectingHidden; }
    void EnterConnectedView() override { ++m_counts.connectedViews; }
    void EnterDisconnectedView() override { ++m_counts.disconnectedViews; }
    void ReportLinkLost() override { ++m_counts.linksLost; }
    void ReportConnectFailed(ConnectFailure reason) override
    {
        m_connectFailure = reason;
        ++m_counts.connectsFailed;
    }
    // Unlike the window, a date that is not set stays as the meter holds it.
    void ShowParameters(ParamBlock& record) override;
    void CollectParameters(ParamBlock& record) override;
    void BeginUploadProgress(std::size_t recordCount) override;
    void StepUploadProgress() override;
    void EndUploadProgress() override;
    void LampIdle() override {}
    void LampBusy() override {}
    void LampOff() override {}
    void ReportResult(const LinkResult& result) override;

private:
    Counts m_counts;
    std::optional<ParamBlock> m_shown;
    ConnectFailure m_connectFailure = ConnectFailure::None;
    std::size_t m_nameless = 0;
    LinkResult m_failure;
    std::optional<ParamBlock> m_toWrite;
    UploadProgress* m_progress = nullptr;
    WorkHistory* m_history = nullptr;
    std::string m_searchNotice;
    bool m_uploadEnding = false; // the upload's records are done with; its result comes next
};

} // namespace mmp
