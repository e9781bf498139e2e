#include "dlmxhistory.h"

#include "files/fileio.h"

#include <string>
#include <utility>

namespace mmp {

namespace {

HistoryRecorderOptions WarningOn(HistoryRecorderOptions options, std::FILE* warnings)
{
    // The recorder's thread calls it, once: one line, written whole.
    options.onUnavailable = [warnings,
                             spool = PathText(SpoolOf(options))](const std::string& reason) {
        const std::string line =
            "dlmx: history unavailable: " + reason + "; events wait in " + spool + "\n";
        std::fputs(line.c_str(), warnings);
        std::fflush(warnings);
    };
    return options;
}

} // namespace

DlmxHistory::DlmxHistory(HistoryRecorderOptions options, std::FILE* warnings)
    : m_recorder(WarningOn(std::move(options), warnings))
{
}

void DlmxHistory::Observe(const LinkResult& result)
{
    m_tap.Observe(result);
}

void DlmxHistory::BeginUpload(const std::filesystem::path& file)
{
    m_tap.BeginUpload(file);
}

void DlmxHistory::Verified(const BluetoothAddress& address, const ParamBlock& readBack,
                           bool matches, const std::string& outcome)
{
    m_tap.Verified(address, readBack, matches, outcome);
}

void DlmxHistory::Flush()
{
    m_recorder.Flush();
}

} // namespace mmp
