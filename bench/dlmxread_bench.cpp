// `dlmx read --address` as the technician runs it, from the process's start to its exit, against
// the fake BlueZ with its default timings and dlmx with its own (the stack's 3.84 s rounds; the
// worker's 500 ms pause after opening and the 500 ms after the disconnect command, which are
// most of the time). Side by side: a meter paired before, which the search takes at once from
// BlueZ's remembered devices, and one that only the inquiry finds (not paired: found by the
// discovery, then paired "just works" before its profile is connected).
//
// Each iteration brings up a fresh fake BlueZ (a private bus and the fake, as the tests do), so
// that the meter found by the inquiry is new to BlueZ each time; only the time from the fork of
// dlmx to its exit is measured. The goal for the paired meter is 1.5 s at most. dlmx inherits
// the environment: with QT_LOGGING_RULES="mmp.bluetooth.debug=true" its D-Bus calls and their
// durations are shown when it fails. Each read is kept in a service history of the benchmark's
// own (OwnHistory), as dlmx keeps every read.
#include "fakebluezmeters.h"
#include "ownhistory.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace mmp::bench;

// dlmx with these arguments, its standard output and error into these files (it inherits
// DBUS_SYSTEM_BUS_ADDRESS, which the fake BlueZ's launcher set). Returns its exit code, -1 when
// it did not exit. The files are opened before the fork: the child of a process with threads
// (QtDBus has some) may call nothing but async-signal-safe functions before exec.
int RunDlmx(const char* const* arguments, const QString& out, const QString& err)
{
    const int outFd =
        open(QFile::encodeName(out).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd =
        open(QFile::encodeName(err).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    if (outFd >= 0 && errFd >= 0) {
        pid = fork();
        if (pid == 0) {
            dup2(outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            execv(arguments[0], const_cast<char* const*>(arguments));
            _exit(127);
        }
    }
    for (const int fd : {outFd, errFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

void BM_DlmxRead(benchmark::State& state, Meter meter)
{
    const QByteArray address = kMeterAddress.toLatin1();
    const char* const arguments[] = {MMP_DLMX, "read", "--address", address.constData(), nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        {
            QTemporaryDir dir;
            const QString out = dir.filePath(QStringLiteral("out"));
            const QString err = dir.filePath(QStringLiteral("err"));
            mmp::test::FakeBluez bluez;
            AddMeter(bluez, meter);
            if (!bluez.running()) {
                state.SkipWithError("the fake BlueZ did not start");
                break;
            }
            state.ResumeTiming();

            const int exitCode = RunDlmx(arguments, out, err);

            state.PauseTiming();
            QFile record(out);
            const bool read = record.open(QIODevice::ReadOnly) && record.readAll().startsWith('{');
            if (exitCode != 0 || !read) {
                QFile said(err);
                const QByteArray text =
                    said.open(QIODevice::ReadOnly) ? said.readAll() : QByteArray();
                std::fprintf(stderr, "dlmx exited %d:\n%s\n", exitCode, text.constData());
                state.SkipWithError("dlmx did not read the record");
                break;
            }
        }
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_DlmxRead, paired_meter, Meter::Paired)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_DlmxRead, inquiry_meter, Meter::InquiryOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    const mmp::bench::OwnHistory history;
    return mmp::bench::RunFakeBluezBenchmarks(argc, argv);
}
