#include "dlmxhistory.h"

#include "files/fileio.h"

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>

namespace mmp {

namespace {

// Held while an event is written; the signal waits for it.
std::mutex& Writing()
{
    static std::mutex writing;
    return writing;
}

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
    options.onSetAside = [warnings](std::size_t count, const std::filesystem::path& folder) {
        const std::string line = "dlmx: " + std::to_string(count) +
                                 " events of the history could not be read; kept in " +
                                 PathText(folder) + "\n";
        std::fputs(line.c_str(), warnings);
        std::fflush(warnings);
    };
    return options;
}

} // namespace

void EndOnSignalOnlyBetweenEvents()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&ending, signal);
        }
        // Every thread started from here on inherits the mask: the signals come to this
        // thread alone.
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        std::thread([ending] {
            int signal = 0;
            while (sigwait(&ending, &signal) != 0) {
            }
            Writing().lock(); // never released: the program ends here
            std::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            std::raise(signal);
        }).detach();
    });
}

DlmxHistory::DlmxHistory(HistoryRecorderOptions options, std::FILE* warnings)
    : m_recorder(WarningOn(std::move(options), warnings))
{
}

void DlmxHistory::Observe(const LinkResult& result)
{
    const std::lock_guard writing(Writing());
    m_tap.Observe(result);
}

void DlmxHistory::BeginUpload(const std::filesystem::path& file)
{
    const std::lock_guard writing(Writing());
    m_tap.BeginUpload(file);
}

void DlmxHistory::UploadStarted(std::size_t recordCount)
{
    const std::lock_guard writing(Writing());
    m_tap.UploadStarted(recordCount);
}

void DlmxHistory::UploadStep()
{
    const std::lock_guard writing(Writing());
    m_tap.UploadStep();
}

void DlmxHistory::Verified(const BluetoothAddress& address, const ParamBlock& readBack,
                           bool matches, const std::string& outcome)
{
    const std::lock_guard writing(Writing());
    m_tap.Verified(address, readBack, matches, outcome);
}

void DlmxHistory::Flush()
{
    m_recorder.Flush();
}

} // namespace mmp
