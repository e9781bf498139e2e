#include "historyrecorder.h"

#include "historylocation.h"
#include "historyplatform.h"
#include "historyspool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace mmp {
namespace {

// The recorder's spool, with the history in words (never a password) for its target file, from
// one resolution of the location. A spool of the options' own may serve a location that names
// no history (a test's store); then its target file is not written.
HistorySpool SpoolFor(const HistoryRecorderOptions& options)
{
    std::optional<HistoryPlace> place;
    try {
        place = ResolveHistoryPlace(options.location);
    } catch (const HistoryError&) {
        if (options.spool.empty()) {
            throw;
        }
    }
    return HistorySpool(options.spool.empty() ? HistorySpoolOf(*place) : options.spool,
                        place ? place->description : std::string());
}

} // namespace

std::filesystem::path SpoolOf(const HistoryRecorderOptions& options)
{
    return options.spool.empty() ? HistorySpoolOf(options.location) : options.spool;
}

struct HistoryRecorder::Private
{
    explicit Private(HistoryRecorderOptions chosen)
        : options(std::move(chosen)), spool(SpoolFor(options)), station(StationName()),
          operatorName(OperatorName())
    {
        if (!options.openStore) {
            options.openStore = [location = options.location] {
                return OpenHistoryStore(location);
            };
        }
    }

    void Run();
    void Attempt();
    HistoryStore& Store();
    bool Abandoned();
    void Tell(const std::string& reason);
    void TellSetAside(const SpoolDrain& counts);
    std::string NewKey();

    HistoryRecorderOptions options;
    const HistorySpool spool;
    const std::string station;
    const std::string operatorName;

    std::mutex lock;
    std::condition_variable wake;    // an event kept, or the end
    std::condition_variable handled; // the store was tried
    // Events the spool could not take: they wait here for the store, one per key.
    std::deque<HistoryEvent> unspooled;
    std::uint64_t keptCount = 0;
    std::uint64_t triedCount = 0; // the store has been tried with this many events kept
    bool waitingOut = false;      // the store failed; tried again at nextTry
    bool stopping = false;
    bool gaveUp = false;       // a Flush stopped waiting for the try under way
    bool finished = false;     // the thread is done
    bool abandoned = false;    // the recorder ended without waiting for the thread
    std::random_device random; // under lock

    std::mutex tellLock;
    std::string lastTold; // under tellLock: the reason last told, until the store works again

    // The recorder's thread alone uses these.
    std::unique_ptr<HistoryStore> store;
    std::chrono::steady_clock::time_point nextTry;

    std::thread thread; // last: it starts once the rest is built
};

HistoryRecorder::HistoryRecorder(HistoryRecorderOptions options)
    : d(std::make_unique<Private>(std::move(options)))
{
    d->thread = std::thread([this] { d->Run(); });
}

HistoryRecorder::~HistoryRecorder()
{
    std::unique_lock guard(d->lock);
    d->stopping = true;
    d->wake.notify_all();
    // A Flush that gave up on the try under way has waited for it already.
    const auto patience = d->gaveUp ? std::chrono::milliseconds(0) : d->options.patience;
    if (d->handled.wait_for(guard, patience, [this] { return d->finished; })) {
        guard.unlock();
        d->thread.join();
        return;
    }
    // The store has not answered: its thread goes on alone, with what it uses, and says
    // nothing more; every event is in the spool already.
    d->abandoned = true;
    guard.unlock();
    d->thread.detach();
    static_cast<void>(d.release());
}

std::string HistoryRecorder::Keep(HistoryEvent event)
{
    if (event.time == HistoryTime{}) {
        event.time =
            std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    if (event.station.empty()) {
        event.station = d->station;
    }
    if (event.operatorName.empty()) {
        event.operatorName = d->operatorName;
    }
    if (event.key.empty()) {
        std::lock_guard guard(d->lock);
        event.key = d->NewKey();
    }
    std::string key = event.key;
    // On the disk before the program goes on to report the work this event records.
    if (const std::string failed = d->spool.Add(event); !failed.empty()) {
        {
            std::lock_guard guard(d->lock);
            const auto same =
                std::find_if(d->unspooled.begin(), d->unspooled.end(),
                             [&](const HistoryEvent& each) { return each.key == key; });
            if (same != d->unspooled.end()) {
                *same = std::move(event);
            } else {
                d->unspooled.push_back(std::move(event));
            }
        }
        d->Tell(failed);
    }
    {
        std::lock_guard guard(d->lock);
        ++d->keptCount;
    }
    d->wake.notify_all();
    return key;
}

void HistoryRecorder::Flush()
{
    std::unique_lock guard(d->lock);
    const std::uint64_t target = d->keptCount;
    d->gaveUp = !d->handled.wait_for(guard, d->options.patience, [this, target] {
        return d->triedCount >= target || d->waitingOut;
    });
}

// 128 random bits in hexadecimal: unique across benches and programs without asking anyone.
std::string HistoryRecorder::Private::NewKey()
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key;
    key.reserve(32);
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = random();
        for (int digit = 0; digit < 8; ++digit) {
            key.push_back(kDigits[bits & 0xF]);
            bits >>= 4;
        }
    }
    return key;
}

void HistoryRecorder::Private::Run()
{
    // What an earlier release left in its spool file joins this spool first.
    if (options.spool.empty()) {
        SpoolDrain counts;
        if (const std::string failed = spool.Import(LegacyHistorySpoolOf(options.location), counts);
            !failed.empty()) {
            Tell(failed);
        }
        TellSetAside(counts);
    }
    // Events an earlier run (or the other program) left behind go first.
    if (!spool.Empty()) {
        Attempt();
    }
    std::unique_lock guard(lock);
    for (;;) {
        if (stopping) {
            const bool pending = keptCount > triedCount && !waitingOut;
            guard.unlock();
            if (pending) {
                Attempt();
            }
            guard.lock();
            if (!unspooled.empty()) {
                const std::size_t lost = unspooled.size();
                guard.unlock();
                Tell(std::to_string(lost) +
                     " events could be kept neither in the store nor in the spool");
                guard.lock();
            }
            finished = true;
            handled.notify_all();
            return;
        }
        if (waitingOut) {
            if (wake.wait_until(guard, nextTry, [this] { return stopping; })) {
                continue;
            }
            waitingOut = false;
        } else if (keptCount == triedCount) {
            wake.wait(guard);
            continue;
        }
        {
            const std::uint64_t target = keptCount;
            guard.unlock();
            Attempt();
            guard.lock();
            triedCount = std::max(triedCount, target);
            gaveUp = false;
            handled.notify_all();
        }
    }
}

// Takes what waits (in memory, then in the spool) to the store. On a failure the store is
// waited out for the retry period: the events stay where they are meanwhile.
void HistoryRecorder::Private::Attempt()
{
    SpoolDrain counts;
    try {
        std::vector<HistoryEvent> inMemory;
        {
            std::lock_guard guard(lock);
            inMemory.assign(unspooled.begin(), unspooled.end());
        }
        if (!inMemory.empty()) {
            Store().AppendAll(inMemory);
            std::lock_guard guard(lock);
            std::erase_if(unspooled, [&](const HistoryEvent& each) {
                return std::find(inMemory.begin(), inMemory.end(), each) != inMemory.end();
            });
        }
        spool.Drain([this](const std::vector<HistoryEvent>& events) { Store().AppendAll(events); },
                    counts);
        TellSetAside(counts);
        std::lock_guard guard(tellLock);
        lastTold.clear();
    } catch (const std::exception& error) {
        TellSetAside(counts);
        store.reset(); // opened afresh at the next try: a server restarted, a file mended
        // Told before Flush may return: dlmx says it before it ends.
        Tell(error.what());
        {
            std::lock_guard guard(lock);
            nextTry = std::chrono::steady_clock::now() + options.retry;
            waitingOut = true;
        }
        handled.notify_all();
    }
}

HistoryStore& HistoryRecorder::Private::Store()
{
    if (!store) {
        store = options.openStore();
        if (!store) {
            throw HistoryError("No store for the service history");
        }
    }
    return *store;
}

// The recorder ended without waiting for its thread: it says nothing more.
bool HistoryRecorder::Private::Abandoned()
{
    std::lock_guard guard(lock);
    return abandoned;
}

void HistoryRecorder::Private::Tell(const std::string& reason)
{
    if (Abandoned()) {
        return;
    }
    {
        std::lock_guard guard(tellLock);
        if (reason == lastTold) {
            return;
        }
        lastTold = reason;
    }
    if (options.onUnavailable) {
        options.onUnavailable(reason);
    }
}

void HistoryRecorder::Private::TellSetAside(const SpoolDrain& counts)
{
    if (counts.setAside > 0 && options.onSetAside && !Abandoned()) {
        options.onSetAside(counts.setAside, spool.unreadableFolder());
    }
}

} // namespace mmp
