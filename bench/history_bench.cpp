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
//   keep_durable    what the program waits for per event: Keep() alone, the event's spool file
//                   written and synced, beside append_one (the store alone)
//   keep_delivered  an event all the way: on the disk, then in the store and out of the spool
//   upload_kept     an upload of 312 records as the worker reports it: kept as it starts and at
//                   its end (a real upload adds one more every 2 s)
//   dlmx_list_100k  `dlmx history --format table|json|csv` over a SQLite file of 100,000 events,
//                   the real program to /dev/null, beside the sqlite3 command-line client's same
//                   query in its matching mode (list, json, csv) as the baseline: seconds per
//                   run and the peak resident memory (peak_rss_mb, from wait4). The goal is
//                   1.5 times the client's time and 2 times its memory; the figures side by
//                   side are printed at the end.
// MMP_POSTGRES=0, or a server that does not start, leaves PostgreSQL out with a message. The
// dlmx runs keep their history in the benchmark's temporary folder (MMP_HISTORY,
// XDG_DATA_HOME), never the developer's.
#include "history/historyrecorder.h"
#include "history/historystore.h"
#include "history/historytap.h"
#include "tests/support/postgresserver.h"
#include "tests/support/temporaryfolder.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using mmp::HistoryEvent;
using mmp::HistoryKind;

// The fill loop builds whole batches without checking for the end, so kEvents must stay a multiple
// of kBatch: 100,000 / 1,000 gives 100 batches. It should be a multiple of kMeters too, which
// gives each meter the same share.
constexpr int kEvents = 100'000;
constexpr int kMeters = 200;
constexpr int kBatch = 1'000;

// The meter's number fills the last two bytes, high byte first, so addresses stay distinct past
// 256 meters: meter 17 ends in 00:11, meter 199 in 00:C7.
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

// The event depends on n and prefix alone, so every run and both back ends get the same data.
// Meters take turns: events 17, 217 and 417 all belong to meter 17. The moduli 7, 13 and 17 share
// no factor with 200, so station, operator and file vary within one meter's history; those three
// events come from stations 3, 0 and 4.
HistoryEvent EventNumber(int n, const std::string& prefix)
{
    const int meter = n % kMeters;
    HistoryEvent event;
    // The prefix keeps the keys of separate series apart in one store, where both count from 0.
    event.key = prefix + std::to_string(n);
    // Events lie 1 ms apart in the order of n, so 100,000 of them span 100 seconds.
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
    // The record carries the same serial number as the event, high byte first: 1017 for meter 17
    // is stored as 03 F9.
    record[0] = static_cast<std::uint8_t>(SerialOf(meter) >> 8);
    record[1] = static_cast<std::uint8_t>(SerialOf(meter) & 0xFF);
    if (event.kind == HistoryKind::Upload) {
        event.file = "/srv/data/wood" + std::to_string(n % 17) + ".hex";
        // Only the length is that of a real SHA-256 in hexadecimal, 64 characters.
        event.fileSha256 = std::string(64, 'c');
        event.recordsSent = event.recordCount = 312;
        event.acknowledged = true;
    } else {
        event.serial = SerialOf(meter);
        event.record = record;
        if (event.kind == HistoryKind::Write) {
            // Changed only after event.record was assigned, so the record before the write differs
            // from the one after it in this byte: 0x11 becomes 0xEE.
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
    // Each call makes a further location, so the result must be kept to reach the same store
    // again.
    std::function<std::string()> newLocation;
    std::string full;
};

std::map<std::string, Backend>& Backends()
{
    static std::map<std::string, Backend> backends;
    return backends;
}

// With a state, the timer must be running on entry; it is stopped while a batch is built and runs
// again on return, so opening the store and AppendAll are what is timed. A null state fills
// without touching any timer.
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

// Fills a store on first use if fill_100k has not left one, as when a filter selects only a list
// benchmark. Callers ask for it before their timed loop, so this fill is never measured.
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
        // Kept as the full store, which spares the later benchmarks a second fill.
        Backends().at(name).full = location;
    }
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_AppendOne(benchmark::State& state, const std::string& name)
{
    const std::unique_ptr<mmp::HistoryStore> store = mmp::OpenHistoryStore(FullStore(name));
    // Static because the library may call this function several times while it settles the
    // iteration count, each time on the same store; starting again at 0 would repeat keys.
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
// append_one (the store alone, as the recorder wrote before); delivered: the event all the way,
// on the disk, then in the store and out of the spool.
void BM_Keep(benchmark::State& state, const std::string& name, bool delivered)
{
    mmp::HistoryRecorder recorder({.location = FullStore(name), .spool = NewSpool()});
    static int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const HistoryEvent event = EventNumber(next++, delivered ? "delivered-" : "kept-");
        state.ResumeTiming();
        recorder.Keep(event);
        if (delivered) {
            recorder.Flush();
        }
    }
    recorder.Flush();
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
    // Both variants ask for the same meter, 17, so their times compare the two ways of looking it
    // up.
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
    // The count of the last pass. append_one adds to the same store, one event per meter in every
    // 200, so it depends on what ran before.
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

// ---- dlmx history beside the sqlite3 client -------------------------------------------------
#ifdef MMP_DLMX

struct Child
{
    double seconds = 0;
    double peakMegabytes = 0;
    bool ok = false;
};

// Runs a program to its end with its output to /dev/null: the time from its start to its end
// and its peak resident memory, as the kernel counted it.
Child RunToEnd(std::vector<std::string> words)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    Child child;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return child;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return child;
    }
    child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    child.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0; // kB on Linux
    child.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return child;
}

// The file of 100,000 events that the listings read, made once and never added to.
const std::string& ListingStore()
{
    static const std::string location = [] {
        const std::string file = Backends().at("sqlite").newLocation();
        Fill(file, nullptr);
        return file;
    }();
    return location;
}

// The client prints what dlmx prints: the listed columns, the time as ISO 8601.
constexpr const char* kClientQuery =
    "SELECT id, strftime('%Y-%m-%dT%H:%M:%fZ', time_us / 1000000.0, 'unixepoch') AS time, kind, "
    "address, serial, station, operator_name AS operator, acknowledged, outcome, file, "
    "file_sha256 AS sha256, records_sent AS records, record_count AS recordCount "
    "FROM history_event ORDER BY time_us, id";

std::vector<std::string> ListingCommand(const std::string& program, const std::string& format)
{
    if (program == "dlmx") {
        return {MMP_DLMX, "history", "--format", format};
    }
    // The client's modes that print row by row: list for the table (its column mode waits for
    // every row to size the columns), json, csv.
    const std::string mode = format == "table" ? "-list" : "-" + format;
    std::vector<std::string> words{"sqlite3", "-readonly", mode};
    if (format != "json") {
        words.push_back("-header");
    }
    words.push_back(ListingStore());
    words.push_back(kClientQuery);
    return words;
}

std::map<std::string, Child>& Listings()
{
    // "dlmx json" → its quickest run (the least disturbed by the machine's other work) and its
    // highest peak.
    static std::map<std::string, Child> listings;
    return listings;
}

void BM_DlmxList(benchmark::State& state, const std::string& program, const std::string& format)
{
    ::setenv("MMP_HISTORY", ListingStore().c_str(), 1);
    const std::vector<std::string> command = ListingCommand(program, format);
    Child summary;
    summary.seconds = 1e9;
    for (auto _ : state) {
        const Child run = RunToEnd(command);
        if (!run.ok) {
            state.SkipWithError((command[0] + " failed").c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        summary.seconds = std::min(summary.seconds, run.seconds);
        summary.peakMegabytes = std::max(summary.peakMegabytes, run.peakMegabytes);
    }
    summary.ok = true;
    Listings()[program + " " + format] = summary;
    state.counters["peak_rss_mb"] = summary.peakMegabytes;
}

void PrintListingsSideBySide()
{
    for (const char* format : {"table", "json", "csv"}) {
        const auto dlmx = Listings().find(std::string("dlmx ") + format);
        const auto client = Listings().find(std::string("sqlite3 ") + format);
        if (dlmx == Listings().end() || client == Listings().end()) {
            continue;
        }
        const double time = dlmx->second.seconds / client->second.seconds;
        const double memory = dlmx->second.peakMegabytes / client->second.peakMegabytes;
        std::printf("dlmx history --format %-5s %.2f s %5.1f MB | sqlite3 %.2f s %5.1f MB | "
                    "%.2fx time (goal 1.5) %.2fx memory (goal 2) %s\n",
                    format, dlmx->second.seconds, dlmx->second.peakMegabytes,
                    client->second.seconds, client->second.peakMegabytes, time, memory,
                    time <= 1.5 && memory <= 2.0 ? "met" : "MISSED");
    }
}
#endif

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
    benchmark::RegisterBenchmark(("keep_durable/" + name).c_str(), BM_Keep, name, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(("keep_delivered/" + name).c_str(), BM_Keep, name, true)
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
#ifdef MMP_DLMX
    // dlmx's history (MMP_HISTORY, set as the listings start) and the spool it looks at are in
    // the benchmark's folder.
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    for (const char* format : {"table", "json", "csv"}) {
        for (const char* program : {"dlmx", "sqlite3"}) {
            benchmark::RegisterBenchmark(
                (std::string("dlmx_list_100k/") + format + "/" + program).c_str(),
                [program = std::string(program), format = std::string(format)](
                    benchmark::State& state) { BM_DlmxList(state, program, format); })
                ->Unit(benchmark::kSecond)
                ->UseManualTime()
                ->Iterations(5);
        }
    }
#endif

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
#ifdef MMP_DLMX
    PrintListingsSideBySide();
#endif
    benchmark::Shutdown();
    return 0;
}
