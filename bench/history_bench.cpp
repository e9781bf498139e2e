// The service history at scale: 100,000 events of 200 meters (500 each) in a store, on SQLite
// (a file in a temporary folder) and on PostgreSQL (a server of the benchmark's own on the
// loopback interface, with fsync on, as a service centre runs one). Figures:
//   fill_100k       100,000 events in batches of 1,000 (AppendAll: how the spool drains), from
//                   an empty store: events_per_second
//   append_one      one event at a time into the full store, each its own transaction synced to
//                   the disk (how the recorder keeps an event): events_per_second
//   list_one_meter  one meter's 500 events out of 100,000, by address and by serial number: the
//                   goal is under 50 ms
//   list_meters     the 200 meters with their last event (the history window's first list)
// MMP_POSTGRES=0, or a server that does not start, leaves PostgreSQL out with a message.
#include "history/historyrecorder.h"
#include "history/historystore.h"
#include "history/historytap.h"
#include "tests/support/postgresserver.h"
#include "tests/support/temporaryfolder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace {

using mmp::HistoryEvent;
using mmp::HistoryKind;

constexpr int kEvents = 100'000;
constexpr int kMeters = 200;
constexpr int kBatch = 1'000;

std::string AddressOf(int meter)
{
    char text[32];
    std::snprintf(text, sizeof text, "00:1A:7D:DA:%02X:%02X", meter >> 8, meter & 0xFF);
    return text;
}

std::uint16_t SerialOf(int meter)
{
    return static_cast<std::uint16_t>(1000 + meter);
}

HistoryEvent EventNumber(int n, const std::string& prefix)
{
    const int meter = n % kMeters;
    HistoryEvent event;
    event.key = prefix + std::to_string(n);
    event.time = mmp::HistoryTime(std::chrono::microseconds(1'765'000'000'000'000LL + n * 1'000LL));
    event.kind = static_cast<HistoryKind>(n % 4);
    event.address = AddressOf(meter);
    event.station = "bench-" + std::to_string(n % 7);
    event.operatorName = "operator" + std::to_string(n % 13);
    event.outcome = "Parameters written";
    mmp::ParamWireBytes record{};
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(n + i);
    }
    record[0] = static_cast<std::uint8_t>(SerialOf(meter) >> 8);
    record[1] = static_cast<std::uint8_t>(SerialOf(meter) & 0xFF);
    if (event.kind == HistoryKind::Upload) {
        event.file = "/srv/data/wood" + std::to_string(n % 17) + ".hex";
        event.fileSha256 = std::string(64, 'c');
        event.recordsSent = event.recordCount = 312;
        event.acknowledged = true;
    } else {
        event.serial = SerialOf(meter);
        event.record = record;
        if (event.kind == HistoryKind::Write) {
            record[7] ^= 0xFF;
            event.before = record;
            event.acknowledged = true;
        }
    }
    return event;
}

// A store of one back end; new ones are empty, the full one holds the 100,000 events.
struct Backend
{
    std::function<std::string()> newLocation;
    std::string full;
};

std::map<std::string, Backend>& Backends()
{
    static std::map<std::string, Backend> backends;
    return backends;
}

void Fill(const std::string& location, benchmark::State* state)
{
    const std::unique_ptr<mmp::HistoryStore> store = mmp::OpenHistoryStore(location);
    std::vector<HistoryEvent> batch;
    for (int n = 0; n < kEvents; n += kBatch) {
        if (state) {
            state->PauseTiming();
        }
        batch.clear();
        for (int i = n; i < n + kBatch; ++i) {
            batch.push_back(EventNumber(i, "fill-"));
        }
        if (state) {
            state->ResumeTiming();
        }
        store->AppendAll(batch);
    }
}

const std::string& FullStore(const std::string& name)
{
    Backend& backend = Backends().at(name);
    if (backend.full.empty()) {
        backend.full = backend.newLocation();
        Fill(backend.full, nullptr);
    }
    return backend.full;
}

void BM_Fill100k(benchmark::State& state, const std::string& name)
{
    for (auto _ : state) {
        state.PauseTiming();
        const std::string location = Backends().at(name).newLocation();
        state.ResumeTiming();
        Fill(location, &state);
        Backends().at(name).full = location;
    }
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_AppendOne(benchmark::State& state, const std::string& name)
{
    const std::unique_ptr<mmp::HistoryStore> store = mmp::OpenHistoryStore(FullStore(name));
    static int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const HistoryEvent event = EventNumber(next++, "one-");
        state.ResumeTiming();
        store->Append(event);
    }
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A spool folder of the benchmark's own for each recorder.
std::filesystem::path NewSpool()
{
    static int spools = 0;
    static const mmp::test::TemporaryFolder folder("mmp-history-bench-spool");
    return folder.path() / ("spool" + std::to_string(++spools));
}

// What the program waits for per event since each event is on the disk before the work it
// records is reported: Keep() alone (the event's spool file written and synced), beside
// append_one (the store alone, as the recorder wrote before).
void BM_KeepDurable(benchmark::State& state, const std::string& name)
{
    mmp::HistoryRecorder recorder({.location = FullStore(name), .spool = NewSpool()});
    static int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const HistoryEvent event = EventNumber(next++, "kept-");
        state.ResumeTiming();
        recorder.Keep(event);
    }
    recorder.Flush();
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// An event all the way: on the disk, then in the store and out of the spool.
void BM_KeepDelivered(benchmark::State& state, const std::string& name)
{
    mmp::HistoryRecorder recorder({.location = FullStore(name), .spool = NewSpool()});
    static int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const HistoryEvent event = EventNumber(next++, "delivered-");
        state.ResumeTiming();
        recorder.Keep(event);
        recorder.Flush();
    }
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// An upload of 312 records as the worker reports it, the meter taking records at once: kept as
// it starts and at its end (a real upload, some 30 s long, adds one more every 2 s).
void BM_UploadKept(benchmark::State& state, const std::string& name)
{
    mmp::HistoryRecorder recorder({.location = FullStore(name), .spool = NewSpool()});
    mmp::HistoryTap tap(recorder);
    mmp::LinkResult read;
    read.event = mmp::LinkEvent::ParametersRead;
    read.task = mmp::LinkTask::Read;
    read.address = mmp::BluetoothAddress(0x001A7DDA7113);
    const mmp::ParamBlock held{};
    read.meterRecord = &held;
    tap.Observe(read);
    mmp::LinkResult done;
    done.event = mmp::LinkEvent::UploadDone;
    done.task = mmp::LinkTask::Upload;
    done.address = read.address;
    done.recordsSent = done.recordCount = 312;
    for (auto _ : state) {
        tap.UploadStarted(312);
        for (int n = 0; n < 312; ++n) {
            tap.UploadStep();
        }
        tap.Observe(done);
    }
    recorder.Flush();
    state.counters["uploads_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ListOneMeter(benchmark::State& state, const std::string& name, bool bySerial)
{
    const std::unique_ptr<mmp::HistoryStore> store = mmp::OpenHistoryStore(FullStore(name));
    mmp::HistoryFilter filter;
    if (bySerial) {
        filter.serial = SerialOf(17);
    } else {
        filter.address = AddressOf(17);
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = store->Events(filter).size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["events"] = static_cast<double>(listed);
}

void BM_ListMeters(benchmark::State& state, const std::string& name)
{
    const std::unique_ptr<mmp::HistoryStore> store = mmp::OpenHistoryStore(FullStore(name));
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = store->Meters().size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["meters"] = static_cast<double>(listed);
}

void Register(const std::string& name)
{
    benchmark::RegisterBenchmark(("fill_100k/" + name).c_str(), BM_Fill100k, name)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("append_one/" + name).c_str(), BM_AppendOne, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(("keep_durable/" + name).c_str(), BM_KeepDurable, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(("keep_delivered/" + name).c_str(), BM_KeepDelivered, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(("upload_kept/" + name).c_str(), BM_UploadKept, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(("list_one_meter/address/" + name).c_str(), BM_ListOneMeter, name,
                                 false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("list_one_meter/serial/" + name).c_str(), BM_ListOneMeter, name,
                                 true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("list_meters/" + name).c_str(), BM_ListMeters, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);

    const mmp::test::TemporaryFolder folder("mmp-history-bench");
    if (folder.path().empty()) {
        std::fprintf(stderr, "history_bench: no temporary folder\n");
        return 1;
    }
    int files = 0;
    Backends()["sqlite"].newLocation = [&] {
        return (folder.path() / ("history" + std::to_string(++files) + ".sqlite3")).string();
    };
    Register("sqlite");

    mmp::test::PostgresServer server({.fsync = true});
    int databases = 0;
    if (!mmp::test::PostgresServer::Wanted()) {
        std::fprintf(stderr, "history_bench: PostgreSQL left out (MMP_POSTGRES=0)\n");
    } else if (const std::string failed = server.Start(); !failed.empty()) {
        std::fprintf(stderr, "history_bench: PostgreSQL left out: %s\n", failed.c_str());
    } else {
        Backends()["postgresql"].newLocation = [&] {
            const std::string name = "history" + std::to_string(++databases);
            const std::string created = server.CreateDatabase(name);
            if (!created.empty()) {
                std::fprintf(stderr, "history_bench: %s\n", created.c_str());
            }
            return server.Uri(name);
        };
        Register("postgresql");
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
