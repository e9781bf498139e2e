// From "Search and connect" to the meter's record in the window: the worker and the BlueZ stack
// against the fake BlueZ, both with their own default timings (bluetoothd's: the kernel's
// inquiry, name requests and page timeout; the stack's 3.84 s rounds; the worker's 500 ms pause
// after opening). Side by side: a meter paired before, which the search takes at once from
// BlueZ's remembered devices; one that only the inquiry finds (not paired: found by the
// discovery, then paired "just works" before its profile is connected), which the fake BlueZ
// finds as soon as discovery starts; and one without extended inquiry response, named only by
// the remote name request after the kernel's full inquiry of 10.24 s.
//
// Each iteration brings up a fresh fake BlueZ (a private bus and the fake, as the tests do) and
// a fresh worker bound to it, so that the meter found by the inquiry is new to BlueZ each time;
// only the time from the request to the record read is measured. The goal for the paired meter
// is 1.0 s at most.
#include "fakebluezmeters.h"
#include "link/bt.h"
#include "link/queuedmainthread.h"
#include "platform/bluez/bluezstack.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

using namespace mmp::bench;

class RecordNotifications : public mmp::BTNotifications
{
public:
    bool shown = false;
    bool failed = false;

    void ShowSearching() override {}
    void HideSearching() override {}
    void ReportNoRadio() override { failed = true; }
    void ShowConnecting() override {}
    void HideConnecting() override {}
    void EnterConnectedView() override {}
    void EnterDisconnectedView() override {}
    void ReportLinkLost() override { failed = true; }
    void ReportConnectFailed(mmp::ConnectFailure) override { failed = true; }
    void ShowParameters(mmp::ParamBlock&) override { shown = true; }
    void CollectParameters(mmp::ParamBlock&) override {}
    void BeginUploadProgress(std::size_t) override {}
    void StepUploadProgress() override {}
    void EndUploadProgress() override {}
    void LampIdle() override {}
    void LampBusy() override {}
    void LampOff() override {}
};

void BM_SearchToRecord(benchmark::State& state, Meter meter)
{
    for (auto _ : state) {
        state.PauseTiming();
        {
            mmp::test::FakeBluez bluez;
            AddMeter(bluez, meter);
            mmp::QueuedMainThread mainThread;
            RecordNotifications notes;
            mmp::BluezStack stack;
            mmp::BT bt(notes, mainThread, stack);
            bt.Resume();
            state.ResumeTiming();

            bt.RequestSearch();
            const bool read =
                mainThread.ServeUntil([&] { return notes.shown || notes.failed; }, 60s);

            state.PauseTiming();
            if (!read || !notes.shown) {
                state.SkipWithError("the record was not read");
            }
            bt.Shutdown();
        }
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_SearchToRecord, paired_meter, Meter::Paired)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_SearchToRecord, inquiry_meter, Meter::InquiryOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
// About 12 s each: few rounds.
BENCHMARK_CAPTURE(BM_SearchToRecord, late_name_meter, Meter::LateName)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return mmp::bench::RunFakeBluezBenchmarks(argc, argv);
}
