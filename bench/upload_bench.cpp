// An upload of 10,000 records to the virtual meter over a socket pair, once through the worker
// (UploadRecords, with its notifications handed to the benchmark's thread as the window serves
// them) and once as a bare send/poll/recv loop of the same frames and replies. The difference
// per record is the tool's own cost; it must stay under 200 us, 1% of a 20 ms Bluetooth round
// trip, so that an upload is never slower than the link.
#include "files/datarecordlist.h"
#include "files/strtoint.h"
#include "link/bt.h"
#include "link/queuedmainthread.h"
#include "sim/virtualmeter.h"
#include "stream/posixstream.h"
#include "tests/support/virtualstack.h"

#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Both benchmarks send this many records per iteration, and the counter divides by it. At 200 us a
// record, one iteration takes 10,000 * 200 us = 2 s.
constexpr std::size_t kRecords = 10'000;

// 16-byte Intel HEX data records, as a data file holds them.
const std::vector<std::string>& Records()
{
    // Built on the first call and then shared, so both benchmarks send the same texts and the cost
    // of making them stays out of the timed loops.
    static const std::vector<std::string> records = [] {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < kRecords; ++i) {
            std::string line = ":10";
            // Each line is 3 + 38 = 41 characters long. The digits run on from i * 7, and the cast
            // keeps the low eight bits, so a sum of 259 becomes 3.
            for (int digit = 0; digit < 38; ++digit) {
                line += mmp::HexDigit(static_cast<std::uint8_t>(i * 7 + digit));
            }
            lines.push_back(line);
        }
        return lines;
    }();
    return records;
}

// The empty overrides leave no display work in the measured time. The counters are plain integers
// because notifications run on the benchmark's thread while it serves mainThread.
class CountingNotifications : public mmp::BTNotifications
{
public:
    // Runs on over all iterations, so a caller compares it with a value saved before its own
    // upload.
    std::size_t uploadsEnded = 0;
    std::size_t steps = 0;

    void ShowSearching() override {}
    void HideSearching() override {}
    void ReportNoRadio() override {}
    void ShowConnecting() override {}
    void HideConnecting() override {}
    void EnterConnectedView() override {}
    void EnterDisconnectedView() override {}
    void ReportLinkLost() override {}
    void ReportConnectFailed(mmp::ConnectFailure) override {}
    void ShowParameters(mmp::ParamBlock&) override {}
    void CollectParameters(mmp::ParamBlock&) override {}
    void BeginUploadProgress(std::size_t) override {}
    void StepUploadProgress() override { ++steps; }
    void EndUploadProgress() override { ++uploadsEnded; }
    void LampIdle() override {}
    void LampBusy() override {}
    void LampOff() override {}
};

// The invariant rate is records * iterations / time, and kInvert turns it into seconds per record:
// 2 s for one iteration gives 2 / 10,000 = 200 us.
void SetPerRecord(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(kRecords),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UploadThroughWorker(benchmark::State& state)
{
    // mainThread, the stack and the notifications are declared before bt, which holds on to them,
    // so they are destroyed after it.
    mmp::QueuedMainThread mainThread;
    mmp::VirtualMeter meter;
    mmp::VirtualStack stack(meter);
    CountingNotifications notes;
    mmp::BT bt(notes, mainThread, stack);
    bt.Resume();
    bt.RequestSearch();
    // No return is needed here: once SkipWithError has been called, the loop below is not entered,
    // and Shutdown still runs.
    if (!mainThread.ServeUntil([&] { return bt.linkState() == mmp::LinkState::Connected; }, 60s)) {
        state.SkipWithError("no connection to the virtual meter");
    }
    for (auto _ : state) {
        state.PauseTiming();
        // RequestUpload takes ownership of the list, so each iteration needs a new one, made while
        // the clock is stopped.
        auto records = std::make_unique<mmp::DataRecordList>(Records());
        meter.ClearLog();
        const std::size_t ended = notes.uploadsEnded;
        const std::size_t steps = notes.steps;
        state.ResumeTiming();

        bt.RequestUpload(std::move(records));
        // Serving the queue here is what lets the counters move; the wait ends when uploadsEnded
        // passes the saved value.
        mainThread.ServeUntil([&] { return notes.uploadsEnded > ended; });

        // An end alone does not prove success, so the steps must have grown by exactly 10,000. The
        // break is needed because SkipWithError does not leave a running loop.
        if (notes.steps - steps != kRecords) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    SetPerRecord(state);
    bt.Shutdown();
}
// Real time is measured because much of the work is done on other threads, which this thread's CPU
// time would miss.
BENCHMARK(BM_UploadThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_UploadBareLoop(benchmark::State& state)
{
    mmp::VirtualMeter meter;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // Stays false throughout: the join at the end relies on Serve returning once the other end of
    // the socket pair is shut down.
    std::atomic<bool> stop{false};
    std::thread server([&, fd = ends[1]] {
        mmp::PosixStream stream(fd);
        meter.Serve(stream, stop);
    });
    const int fd = ends[0];
    // Holds the frame and then the reply: recv overwrites the first byte, so the frame is built
    // anew for each record.
    std::array<std::uint8_t, mmp::kIoBufferSize> buffer;
    for (auto _ : state) {
        state.PauseTiming();
        const mmp::DataRecordList records(Records());
        meter.ClearLog();
        state.ResumeTiming();

        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string_view text = mmp::Trim(records[i]);
            const std::size_t length = mmp::BuildUploadFrame(buffer, text);
            pollfd readable{fd, POLLIN, 0};
            // One record is in flight at a time. A poll result of 0 means that 5 s passed without
            // a reply, and a single ACK byte is the only answer accepted.
            if (::send(fd, buffer.data(), length, MSG_NOSIGNAL) < 0 ||
                ::poll(&readable, 1, 5000) != 1 || ::recv(fd, buffer.data(), 1, 0) != 1 ||
                buffer[0] != mmp::ACK) {
                state.SkipWithError("the exchange failed");
                break;
            }
        }
    }
    SetPerRecord(state);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
}
BENCHMARK(BM_UploadBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

// Stands outside the unnamed namespace because it defines main, which must have external linkage.
BENCHMARK_MAIN();
