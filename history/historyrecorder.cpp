#include "historyrecorder.h"

#include "historyspool.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <pwd.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mmp {
namespace {

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

// The login name of the session; a program started without a terminal (the window from the
// desktop) has none, and then the environment or the account tells.
std::string LoginName()
{
    char name[LOGIN_NAME_MAX + 1] = {};
    if (::getlogin_r(name, sizeof name - 1) == 0 && name[0]) {
        return name;
    }
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value && value[0]) {
            return value;
        }
    }
    // getpwuid_r: two recorders may start at once (getpwuid's answer is one static buffer).
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_name;
    }
    return {};
}

} // namespace

std::filesystem::path SpoolOf(const HistoryRecorderOptions& options)
{
    // The spool is still the one file of LegacyHistorySpoolOf until it becomes a folder.
    return options.spool.empty() ? LegacyHistorySpoolOf(options.location) : options.spool;
}

struct HistoryRecorder::Private
{
    explicit Private(HistoryRecorderOptions chosen)
        : options(std::move(chosen)), spool(SpoolOf(options)), station(HostName()),
          operatorName(LoginName())
    {
        if (!options.openStore) {
            options.openStore = [location = options.location] {
                return OpenHistoryStore(location);
            };
        }
    }

    void Run();
    void Handle(const HistoryEvent& event);
    bool TryDrain();
    HistoryStore& Store();
    void Unavailable(const std::string& reason);
    std::string NewKey();

    HistoryRecorderOptions options;
    HistorySpool spool;
    const std::string station;
    const std::string operatorName;

    std::mutex lock;
    std::condition_variable wake;    // an event queued, or the end
    std::condition_variable handled; // an event is in the store or the spool
    std::deque<HistoryEvent> queue;
    std::uint64_t keptCount = 0;
    std::uint64_t handledCount = 0;
    bool stopping = false;
    std::random_device random; // under lock

    // The recorder's thread alone uses these.
    std::unique_ptr<HistoryStore> store;
    bool spoolWaiting = false;
    bool told = false;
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
    {
        std::lock_guard guard(d->lock);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

void HistoryRecorder::Keep(HistoryEvent event)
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
    {
        std::lock_guard guard(d->lock);
        if (event.key.empty()) {
            event.key = d->NewKey();
        }
        d->queue.push_back(std::move(event));
        ++d->keptCount;
    }
    d->wake.notify_all();
}

void HistoryRecorder::Flush()
{
    std::unique_lock guard(d->lock);
    const std::uint64_t target = d->keptCount;
    d->handled.wait(guard, [this, target] { return d->handledCount >= target; });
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
    // Events an earlier run (or the other program) left behind go first.
    if (!spool.Empty()) {
        spoolWaiting = true;
        TryDrain();
    }
    std::unique_lock guard(lock);
    for (;;) {
        if (!queue.empty()) {
            const HistoryEvent event = std::move(queue.front());
            queue.pop_front();
            guard.unlock();
            Handle(event);
            guard.lock();
            ++handledCount;
            handled.notify_all();
            continue;
        }
        if (stopping) {
            return;
        }
        if (!spoolWaiting) {
            wake.wait(guard);
        } else if (!wake.wait_until(guard, nextTry,
                                    [this] { return !queue.empty() || stopping; })) {
            guard.unlock();
            TryDrain();
            guard.lock();
        }
    }
}

void HistoryRecorder::Private::Handle(const HistoryEvent& event)
{
    // The spool first, the other program's lines too: the store may be back.
    if (spoolWaiting || !spool.Empty()) {
        spoolWaiting = !TryDrain();
    }
    std::string reason;
    if (!spoolWaiting) {
        try {
            Store().Append(event);
            return;
        } catch (const std::exception& error) {
            store.reset(); // opened afresh at the next try: a server restarted, a file mended
            reason = error.what();
        }
        spoolWaiting = true;
        nextTry = std::chrono::steady_clock::now() + options.retry;
    }
    if (const std::string failed = spool.Add(event); !failed.empty()) {
        Unavailable(reason.empty() ? failed : reason + "; " + failed);
    } else if (!reason.empty()) {
        Unavailable(reason);
    }
}

bool HistoryRecorder::Private::TryDrain()
{
    try {
        spool.Drain([this](const std::vector<HistoryEvent>& events) { Store().AppendAll(events); });
        spoolWaiting = false;
        return true;
    } catch (const std::exception& error) {
        store.reset();
        nextTry = std::chrono::steady_clock::now() + options.retry;
        Unavailable(error.what());
        return false;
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

void HistoryRecorder::Private::Unavailable(const std::string& reason)
{
    if (told) {
        return;
    }
    told = true;
    if (options.onUnavailable) {
        options.onUnavailable(reason);
    }
}

} // namespace mmp
