#include "headlessnotifications.h"

#include <cstdio>

namespace mmp {

void HeadlessNotifications::ShowSearching()
{
    m_nameless = 0;
    if (!m_searchNotice.empty()) {
        std::fputs(m_searchNotice.c_str(), stderr);
        std::fflush(stderr);
    }
}

void HeadlessNotifications::ReportDiscoveryRefused()
{
    std::fprintf(stderr, "dlmx: %.*s\n", static_cast<int>(kDiscoveryRefused.size()),
                 kDiscoveryRefused.data());
    std::fflush(stderr);
}

void HeadlessNotifications::ShowParameters(ParamBlock& record)
{
    m_shown = record;
    ++m_counts.shown;
}

void HeadlessNotifications::CollectParameters(ParamBlock& record)
{
    if (m_toWrite) {
        record = *m_toWrite;
    }
    ++m_counts.collected;
}

void HeadlessNotifications::BeginUploadProgress(std::size_t recordCount)
{
    // Kept before it is shown: the history has the upload from its start.
    if (m_history != nullptr) {
        m_history->UploadStarted(recordCount);
    }
    if (m_progress != nullptr) {
        m_progress->Begin(recordCount);
    }
}

void HeadlessNotifications::StepUploadProgress()
{
    if (m_history != nullptr) {
        m_history->UploadStep();
    }
    if (m_progress != nullptr) {
        m_progress->Step();
    }
}

void HeadlessNotifications::EndUploadProgress()
{
    // The worker reports the upload's result next: its line is written once the history has
    // that.
    m_uploadEnding = true;
}

void HeadlessNotifications::ReportResult(const LinkResult& result)
{
    // The history copies the lent record while it is still lent.
    if (m_history != nullptr) {
        m_history->Observe(result);
    }
    if (result.event == LinkEvent::ParametersWritten) {
        ++m_counts.written;
    }
    if (result.task == LinkTask::Upload && m_uploadEnding) {
        m_uploadEnding = false;
        ++m_counts.uploadsEnded;
        if (m_progress != nullptr) {
            m_progress->End();
        }
    }
    if (result.event != LinkEvent::Refused && result.event != LinkEvent::Lost) {
        return;
    }
    m_failure = result;
    m_failure.meterRecord = nullptr;
    ++m_counts.workFailed;
}

} // namespace mmp
