#include "dlmxhistory.h"

#include "endonsignal.h"
#include "files/fileio.h"
#include "history/historylocation.h"

#include <mutex>
#include <string>
#include <utility>

namespace mmp {

namespace {

// One line, written whole and at once: the recorder's thread writes too.
void WriteLine(std::FILE* to, const std::string& line)
{
    std::fputs((line + "\n").c_str(), to);
    std::fflush(to);
}

HistoryRecorderOptions WarningOn(HistoryRecorderOptions options, std::FILE* warnings)
{
    // Each new reason, from the recorder's thread or from a Keep whose spool failed.
    options.onUnavailable = [warnings,
                             spool = PathText(SpoolOf(options))](const std::string& reason) {
        WriteLine(warnings, "dlmx: history unavailable: " + reason + "; events wait in " + spool);
    };
    options.onSetAside = [warnings](std::size_t count, const std::filesystem::path& folder) {
        WriteLine(warnings, "dlmx: " + std::to_string(count) +
                                " events of the history could not be read; kept in " +
                                PathText(folder));
    };
    return options;
}

std::string EventCount(std::size_t events)
{
    return events == 1 ? "1 event waits" : std::to_string(events) + " events wait";
}

// "3 events wait in FOLDER for HISTORY", for each spool that holds events for a history other
// than the one at location: the recorder delivers the spool of the history in use itself.
std::vector<std::string> OtherSpools(const std::string& location)
{
    std::filesystem::path own;
    try {
        own = HistorySpoolOf(location);
    } catch (const HistoryError&) {
    }
    const std::filesystem::path ownLegacy = LegacyHistorySpoolOf(location);
    std::vector<std::string> others;
    auto add = [&](const WaitingSpool& spool, const char* unnamed) {
        others.push_back(EventCount(spool.events) + " in " + PathText(spool.path) + " for " +
                         (spool.history.empty() ? unnamed : spool.history));
    };
    for (const WaitingSpool& spool : WaitingSpools()) {
        if (spool.path != own) {
            add(spool, "a history its target file does not name");
        }
    }
    for (const WaitingSpool& spool : WaitingLegacySpools()) {
        if (spool.path != ownLegacy) {
            add(spool, "a history its name does not tell");
        }
    }
    return others;
}

constexpr const char* kNotInUse = ", which is not the history in use";
constexpr const char* kDeliver = "Set MMP_HISTORY to that history to deliver them.";

} // namespace

std::mutex& EventWriting()
{
    static std::mutex writing;
    return writing;
}

bool CheckHistoryLocation(const std::string& location, std::FILE* warnings)
{
    try {
        ResolveHistoryPlace(location);
    } catch (const HistoryError& error) {
        WriteLine(warnings, std::string("dlmx: MMP_HISTORY: ") + error.what());
        return false;
    }
    for (const std::string& spool : OtherSpools(location)) {
        WriteLine(warnings, "dlmx: " + spool + kNotInUse +
                                "; set MMP_HISTORY to that history to deliver them");
    }
    return true;
}

std::vector<DoctorCheck> HistoryChecks(const std::string& location)
{
    DoctorCheck history;
    history.what = "service history";
    try {
        history.detail = ResolveHistoryPlace(location).description;
        history.ok = true;
    } catch (const HistoryError& error) {
        history.problem = std::string(error.what()) + " (MMP_HISTORY).";
        history.remedy =
            "Set MMP_HISTORY to one of those, or unset it for this bench's own history.";
    }
    std::vector<DoctorCheck> checks{history};
    for (const std::string& spool : OtherSpools(location)) {
        DoctorCheck waiting;
        waiting.what = "waiting spool";
        waiting.problem = spool + kNotInUse + ".";
        waiting.remedy = kDeliver;
        waiting.warning = true;
        checks.push_back(std::move(waiting));
    }
    return checks;
}

DlmxHistory::DlmxHistory(HistoryRecorderOptions options, std::FILE* warnings)
    : m_recorder(WarningOn(std::move(options), warnings))
{
}

void DlmxHistory::Observe(const LinkResult& result)
{
    const std::lock_guard writing(EventWriting());
    m_tap.Observe(result);
}

void DlmxHistory::BeginUpload(const std::filesystem::path& file)
{
    const std::lock_guard writing(EventWriting());
    m_tap.BeginUpload(file);
}

void DlmxHistory::UploadStarted(std::size_t recordCount)
{
    const std::lock_guard writing(EventWriting());
    m_tap.UploadStarted(recordCount);
}

void DlmxHistory::UploadStep()
{
    const std::lock_guard writing(EventWriting());
    m_tap.UploadStep();
}

void DlmxHistory::Verified(const BluetoothAddress& address, const ParamBlock& readBack,
                           bool matches, const std::string& outcome)
{
    const std::lock_guard writing(EventWriting());
    m_tap.Verified(address, readBack, matches, outcome);
}

void DlmxHistory::Flush()
{
    m_recorder.Flush();
}

} // namespace mmp
