#include "historyspool.h"

#include "historystore.h"
#include "privatefolder.h"
#include "record/paramblock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mmp {
namespace {

constexpr std::string_view kEventSuffix = ".event";
// An event is a few kilobytes at most (two records, a file's name); anything far larger is not
// one of ours and is set aside unread.
constexpr off_t kLargestEvent = 1 << 20;
// An earlier release's spool file is read whole; a bigger one is left for the operator.
constexpr off_t kLargestLegacySpool = 256 << 20;

std::string Errno()
{
    return std::strerror(errno);
}

// A file descriptor closed when it goes.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

Fd OpenFolder(const std::filesystem::path& folder)
{
    return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// The file's bytes, at most limit of them; nullopt when it cannot be read or is larger.
std::optional<std::string> ReadAll(int fd, off_t limit)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit) {
        return std::nullopt;
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<off_t>(text.size()) > limit) {
            return std::nullopt;
        }
    }
}

// The name of an event's file, without its suffix: the key itself when it is made of letters,
// digits, '-' and '_' (the recorder's keys are), else '=' and the key's bytes in hexadecimal.
// Empty when the key is empty or too long to name a file.
std::string FileStem(const std::string& key)
{
    constexpr std::size_t kLongest = 100;
    if (key.empty() || key.size() > kLongest) {
        return {};
    }
    if (std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '-' || c == '_';
        })) {
        return key;
    }
    return "=" + HexText(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

// A written event's file, and the name a program gives it while it delivers it.
std::string EventName(std::string_view stem)
{
    return std::string(stem) + std::string(kEventSuffix);
}

std::string ClaimedName(std::string_view stem)
{
    return "." + std::string(stem) + "." + std::to_string(::getpid()) + ".claimed";
}

// ".KEY.PID.tmp" (being written) and ".KEY.PID.claimed" (being delivered): the process's id.
std::optional<pid_t> OwnerOf(std::string_view name)
{
    const std::size_t end = name.rfind('.');
    const std::size_t start = end == std::string_view::npos ? end : name.rfind('.', end - 1);
    if (start == std::string_view::npos || start == 0) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (std::size_t i = start + 1; i < end; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > std::numeric_limits<pid_t>::max() / 10) {
            return std::nullopt;
        }
        pid = pid * 10 + (name[i] - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

std::string_view KeyOf(std::string_view name)
{
    // ".KEY.PID.claimed" or "KEY.event"
    if (!name.empty() && name.front() == '.') {
        name.remove_prefix(1);
        return name.substr(0, name.find('.'));
    }
    return name.substr(0, name.size() - kEventSuffix.size());
}

bool Alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Moves the file into unreadable/, under a name that is free there. Returns false when it
// could not (the file then stays where it is, to be tried again).
bool SetAside(int folder, const std::string& name)
{
    if (::mkdirat(folder, "unreadable", 0700) != 0 && errno != EEXIST) {
        return false;
    }
    const Fd aside(::openat(folder, "unreadable", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!aside) {
        return false;
    }
    for (int n = 0; n < 1000; ++n) {
        const std::string target = n == 0 ? name : name + "." + std::to_string(n);
        if (::renameat2(folder, name.c_str(), aside.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(aside.get());
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

std::optional<ParamWireBytes> Record(const nlohmann::json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    ParamWireBytes record{};
    if (!found->is_string() || !ReadHexText(found->get_ref<const std::string&>(), record)) {
        throw std::invalid_argument("a record that is not 514 hexadecimal digits");
    }
    return record;
}

// The number of a field that must be a whole number in [low, high].
template <typename T> T Whole(const nlohmann::json& object, const char* name, T low, T high)
{
    const nlohmann::json& value = object.at(name);
    if (!value.is_number_integer()) {
        throw std::invalid_argument(std::string(name) + " is not a whole number");
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high) ||
            (low >= 0 && number < static_cast<std::uint64_t>(low))) {
            throw std::invalid_argument(std::string(name) + " is out of range");
        }
        return static_cast<T>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < static_cast<std::int64_t>(low) ||
        (number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(high))) {
        throw std::invalid_argument(std::string(name) + " is out of range");
    }
    return static_cast<T>(number);
}

const std::string& String(const nlohmann::json& object, const char* name)
{
    return object.at(name).get_ref<const std::string&>();
}

} // namespace

bool WaitingEventName(std::string_view name)
{
    return (!name.starts_with('.') && name.ends_with(kEventSuffix)) || name.ends_with(".claimed");
}

std::string SpoolLine(const HistoryEvent& event)
{
    nlohmann::json line{
        {"key", event.key},
        {"time", event.time.time_since_epoch().count()},
        {"kind", HistoryKindName(event.kind)},
        {"address", event.address},
        {"station", event.station},
        {"operator", event.operatorName},
        {"outcome", event.outcome},
        {"file", event.file},
        {"fileSha256", event.fileSha256},
        {"recordsSent", event.recordsSent},
        {"recordCount", event.recordCount},
    };
    if (event.serial) {
        line["serial"] = *event.serial;
    }
    if (event.record) {
        line["record"] = HexText(*event.record);
    }
    if (event.before) {
        line["before"] = HexText(*event.before);
    }
    if (event.acknowledged) {
        line["acknowledged"] = *event.acknowledged;
    }
    // A file name need not be UTF-8 on Linux: a byte JSON cannot carry becomes U+FFFD rather
    // than costing the event.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HistoryEvent> ParseSpoolLine(const std::string& line)
{
    try {
        const nlohmann::json object = nlohmann::json::parse(line);
        if (!object.is_object()) {
            return std::nullopt;
        }
        HistoryEvent event;
        event.key = String(object, "key");
        event.time = HistoryTime(std::chrono::microseconds(
            Whole<std::int64_t>(object, "time", std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max())));
        const std::optional<HistoryKind> kind = ParseHistoryKind(String(object, "kind"));
        if (!kind || FileStem(event.key).empty()) {
            return std::nullopt;
        }
        event.kind = *kind;
        event.address = String(object, "address");
        if (object.contains("serial")) {
            event.serial = Whole<std::uint16_t>(object, "serial", 0, 0xFFFF);
        }
        event.station = String(object, "station");
        event.operatorName = String(object, "operator");
        event.record = Record(object, "record");
        event.before = Record(object, "before");
        if (object.contains("acknowledged")) {
            event.acknowledged = object.at("acknowledged").get<bool>();
        }
        event.outcome = String(object, "outcome");
        event.file = String(object, "file");
        event.fileSha256 = String(object, "fileSha256");
        constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
        event.recordsSent = Whole<std::size_t>(object, "recordsSent", 0, kMost);
        event.recordCount = Whole<std::size_t>(object, "recordCount", 0, kMost);
        return event;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

HistorySpool::HistorySpool(std::filesystem::path folder, std::string description)
    : m_folder(std::move(folder)), m_description(std::move(description))
{
}

std::string HistorySpool::Add(const HistoryEvent& event) const
{
    const std::string stem = FileStem(event.key);
    if (stem.empty()) {
        return "an event's key cannot name a file: " + event.key;
    }
    if (std::string failed = CreatePrivateFolders(m_folder); !failed.empty()) {
        return failed;
    }
    const Fd folder = OpenFolder(m_folder);
    if (!folder) {
        return "cannot open " + m_folder.string() + ": " + Errno();
    }
    if (!m_description.empty()) {
        // Says which history the events are for; the first program to spool writes it.
        if (const Fd target(::openat(folder.get(), "target",
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            target) {
            WriteAll(target.get(), m_description + "\n");
        }
    }
    const std::string name = EventName(stem);
    const std::string temporary = "." + stem + "." + std::to_string(::getpid()) + ".tmp";
    const std::string where = (m_folder / name).string();
    {
        const Fd file(::openat(folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            return "cannot write " + where + ": " + Errno();
        }
        if (!WriteAll(file.get(), SpoolLine(event) + '\n') || ::fsync(file.get()) != 0) {
            const std::string why = Errno();
            ::unlinkat(folder.get(), temporary.c_str(), 0);
            return "cannot write " + where + ": " + why;
        }
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        const std::string why = Errno();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return "cannot write " + where + ": " + why;
    }
    if (::fsync(folder.get()) != 0) {
        return "cannot write " + where + ": " + Errno();
    }
    return {};
}

bool HistorySpool::Empty() const
{
    DIR* listing = ::opendir(m_folder.c_str());
    if (listing == nullptr) {
        return true;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(listing)) {
        if (WaitingEventName(entry->d_name)) {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

void HistorySpool::Drain(const std::function<void(const std::vector<HistoryEvent>&)>& take,
                         SpoolDrain& counts) const
{
    // Emptied in place: never through a folder someone else could have planted a link in.
    if (const std::string refused = CheckPrivateFolders(m_folder); !refused.empty()) {
        throw HistoryError(refused);
    }
    const Fd folder = OpenFolder(m_folder);
    if (!folder) {
        if (errno == ENOENT) {
            return;
        }
        throw HistoryError("cannot open " + m_folder.string() + ": " + Errno());
    }
    std::vector<std::string> names;
    {
        DIR* listing = ::fdopendir(::dup(folder.get()));
        if (listing == nullptr) {
            throw HistoryError("cannot read " + m_folder.string() + ": " + Errno());
        }
        ::rewinddir(listing);
        while (const dirent* entry = ::readdir(listing)) {
            names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    struct Claimed
    {
        std::string name;
        HistoryEvent event;
    };
    std::vector<Claimed> claimed;
    // A file of ours goes back under its own name when the store did not take it, unless a
    // newer version of the event has been written meanwhile.
    auto giveBack = [&](const std::string& name, std::string_view key) {
        const std::string original = EventName(key);
        if (::renameat2(folder.get(), name.c_str(), folder.get(), original.c_str(),
                        RENAME_NOREPLACE) != 0 &&
            errno == EEXIST) {
            ::unlinkat(folder.get(), name.c_str(), 0);
        }
    };
    auto setAside = [&](const std::string& name) {
        if (SetAside(folder.get(), name)) {
            ++counts.setAside;
        }
    };
    for (const std::string& name : names) {
        if (name.ends_with(".tmp") || name.ends_with(".claimed")) {
            // Left by a program that ended before it was done: a claimed file was never
            // delivered for sure, and is delivered now; a file being written was never said
            // to be kept, and is set aside, whole or not.
            const std::optional<pid_t> owner = OwnerOf(name);
            if (!owner || Alive(*owner)) {
                continue;
            }
            if (name.ends_with(".tmp")) {
                setAside(name);
                continue;
            }
        } else if (!WaitingEventName(name)) {
            continue;
        }
        const std::string mine = ClaimedName(KeyOf(name));
        if (::renameat(folder.get(), name.c_str(), folder.get(), mine.c_str()) != 0) {
            continue; // another program took it first
        }
        const Fd file(::openat(folder.get(), mine.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const std::optional<std::string> text =
            file ? ReadAll(file.get(), kLargestEvent) : std::nullopt;
        std::optional<HistoryEvent> event;
        if (text && !text->empty() && text->back() == '\n') {
            event = ParseSpoolLine(text->substr(0, text->size() - 1));
        }
        if (!event || FileStem(event->key) != KeyOf(mine)) {
            // Back under its name first, so that it is set aside as it was found.
            const std::string original = EventName(KeyOf(mine));
            if (::renameat(folder.get(), mine.c_str(), folder.get(), original.c_str()) == 0) {
                setAside(original);
            }
            continue;
        }
        claimed.push_back({mine, std::move(*event)});
    }
    if (claimed.empty()) {
        return;
    }
    std::sort(claimed.begin(), claimed.end(), [](const Claimed& a, const Claimed& b) {
        return a.event.time != b.event.time ? a.event.time < b.event.time
                                            : a.event.key < b.event.key;
    });
    std::vector<HistoryEvent> events;
    events.reserve(claimed.size());
    for (const Claimed& each : claimed) {
        events.push_back(each.event);
    }
    try {
        take(events);
    } catch (...) {
        for (const Claimed& each : claimed) {
            giveBack(each.name, KeyOf(each.name));
        }
        ::fsync(folder.get());
        throw;
    }
    for (const Claimed& each : claimed) {
        ::unlinkat(folder.get(), each.name.c_str(), 0);
    }
    ::fsync(folder.get());
    counts.delivered += claimed.size();
}

std::string HistorySpool::Import(const std::filesystem::path& lines, SpoolDrain& counts) const
{
    if (std::string refused = CheckPrivateFolders(lines.parent_path()); !refused.empty()) {
        return refused;
    }
    const Fd file(::open(lines.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        return errno == ENOENT ? std::string() : "cannot open " + lines.string() + ": " + Errno();
    }
    // An older program may still add to it: under its lock, as it did.
    if (::flock(file.get(), LOCK_EX) != 0) {
        return "cannot lock " + lines.string() + ": " + Errno();
    }
    const std::optional<std::string> text = ReadAll(file.get(), kLargestLegacySpool);
    if (!text) {
        return "cannot read " + lines.string() + " (not a file, or larger than 256 MB)";
    }
    std::string unreadable;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        const std::string line = text->substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        if (const std::optional<HistoryEvent> event = ParseSpoolLine(line)) {
            if (std::string failed = Add(*event); !failed.empty()) {
                return failed;
            }
        } else {
            unreadable += line + "\n";
            ++counts.setAside;
        }
    }
    if (!unreadable.empty()) {
        if (std::string failed = CreatePrivateFolders(unreadableFolder()); !failed.empty()) {
            return failed;
        }
        const std::filesystem::path aside =
            unreadableFolder() / (lines.filename().string() + "." + std::to_string(::getpid()) +
                                  "." + std::to_string(::time(nullptr)) + ".lines");
        const Fd kept(
            ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!kept || !WriteAll(kept.get(), unreadable) || ::fsync(kept.get()) != 0) {
            return "cannot write " + aside.string() + ": " + Errno();
        }
    }
    if (::unlink(lines.c_str()) != 0) {
        return "cannot remove " + lines.string() + ": " + Errno();
    }
    return {};
}

} // namespace mmp
