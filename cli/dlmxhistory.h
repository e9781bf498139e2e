#pragma once
// The service history of one dlmx run: the worker's results and the commands' own (an upload's
// file, a verify) become events through the tap, which the recorder writes off the main thread.
// A store that cannot take them is said once on standard error; they wait in the spool and dlmx
// ends as it would have without the history.
//
//   commands / HeadlessNotifications --WorkHistory--> HistoryTap --Keep--> HistoryRecorder
//   HistoryRecorder --> store (MMP_HISTORY, or the SQLite file) | spool

#include "endonsignal.h"
#include "history/historyrecorder.h"
#include "history/historytap.h"
#include "platform/systemstack.h"
#include "workhistory.h"

#include <cstdio>
#include <string>
#include <vector>

namespace mmp {

class DlmxHistory final : public WorkHistory
{
public:
    // options.onUnavailable is dlmx's own: the warning on `warnings`.
    explicit DlmxHistory(HistoryRecorderOptions options = {}, std::FILE* warnings = stderr);
    DlmxHistory(const DlmxHistory&) = delete;
    DlmxHistory& operator=(const DlmxHistory&) = delete;

    void Observe(const LinkResult& result) override;
    void BeginUpload(const std::filesystem::path& file) override;
    void UploadStarted(std::size_t recordCount) override;
    void UploadStep() override;
    void Verified(const BluetoothAddress& address, const ParamBlock& readBack, bool matches,
                  const std::string& outcome) override;
    // Waits until every event is in the store or the spool: before dlmx exits.
    void Flush();

private:
    HistoryRecorder m_recorder;
    HistoryTap m_tap{m_recorder}; // after the recorder: it ends first
};

// Before a command that keeps or reads the history at location: false, said on warnings, when
// the location names no history (dlmx then exits 2); otherwise each spool whose events wait for
// another history is named on warnings, one line each.
bool CheckHistoryLocation(const std::string& location, std::FILE* warnings = stderr);

// doctor's lines on the history: where it is, then each spool whose events wait for another
// history (a warning).
std::vector<DoctorCheck> HistoryChecks(const std::string& location);

} // namespace mmp
