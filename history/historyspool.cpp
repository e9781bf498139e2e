#include "historyspool.h"

#include "files/fileio.h"
#include "historyplatform.h"
#include "historystore.h"
#include "privatefolder.h"
#include "record/paramblock.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace mmp {
namespace {

constexpr std::string_view kEventSuffix = ".event";
// An event is a few kilobytes at most (two records, a file's name); anything far larger is not
// one of ours and is set aside unread.
constexpr std::int64_t kLargestEvent = 1 << 20;
// An earlier release's spool file is read whole; a bigger one is left for the operator.
constexpr std::int64_t kLargestLegacySpool = 256 << 20;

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
    return "." + std::string(stem) + "." + std::to_string(ThisProcess()) + ".claimed";
}

// ".KEY.PID.tmp" (being written) and ".KEY.PID.claimed" (being delivered): the process's id.
std::optional<ProcessId> OwnerOf(std::string_view name)
{
    const std::size_t end = name.rfind('.');
    const std::size_t start = end == std::string_view::npos ? end : name.rfind('.', end - 1);
    if (start == std::string_view::npos || start == 0) {
        return std::nullopt;
    }
    ProcessId pid = 0;
    for (std::size_t i = start + 1; i < end; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > kLargestProcessId / 10) {
            return std::nullopt;
        }
        pid = pid * 10 + (name[i] - '0');
    }
    return pid > 0 ? std::optional<ProcessId>(pid) : std::nullopt;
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

// Moves the file into unreadable/, under a name that is free there. Returns false when it
// could not (the file then stays where it is, to be tried again).
bool SetAside(const SpoolFolder& folder, const std::string& name)
{
    const SpoolFolder aside = folder.Subfolder("unreadable");
    if (!aside) {
        return false;
    }
    for (int n = 0; n < 1000; ++n) {
        const std::string target = n == 0 ? name : name + "." + std::to_string(n);
        switch (folder.RenameWithoutReplacing(name, aside, target)) {
        case SpoolFolder::Moved::Done:
            aside.Sync();
            return true;
        case SpoolFolder::Moved::Exists:
            continue;
        case SpoolFolder::Moved::Failed:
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
    const SpoolFolder folder(m_folder);
    if (!folder) {
        return "cannot open " + PathText(m_folder) + ": " + folder.failure();
    }
    if (!m_description.empty()) {
        // Says which history the events are for; the first program to spool writes it.
        folder.CreateOnce("target", m_description + "\n");
    }
    const std::string name = EventName(stem);
    const std::string temporary = "." + stem + "." + std::to_string(ThisProcess()) + ".tmp";
    const std::string where = PathText(m_folder / name);
    if (const std::string why = folder.WriteSynced(temporary, SpoolLine(event) + '\n');
        !why.empty()) {
        return "cannot write " + where + ": " + why;
    }
    if (const std::string why = folder.Rename(temporary, name); !why.empty()) {
        folder.Remove(temporary);
        return "cannot write " + where + ": " + why;
    }
    if (const std::string why = folder.Sync(); !why.empty()) {
        return "cannot write " + where + ": " + why;
    }
    return {};
}

bool HistorySpool::Empty() const
{
    const std::optional<std::vector<std::string>> names = FolderNames(m_folder);
    return !names || std::none_of(names->begin(), names->end(),
                                  [](const std::string& name) { return WaitingEventName(name); });
}

void HistorySpool::Drain(const std::function<void(const std::vector<HistoryEvent>&)>& take,
                         SpoolDrain& counts) const
{
    // Emptied in place: never through a folder someone else could have planted a link in.
    if (const std::string refused = CheckPrivateFolders(m_folder); !refused.empty()) {
        throw HistoryError(refused);
    }
    const SpoolFolder folder(m_folder);
    if (!folder) {
        if (folder.missing()) {
            return;
        }
        throw HistoryError("cannot open " + PathText(m_folder) + ": " + folder.failure());
    }
    std::string unread;
    const std::optional<std::vector<std::string>> names = folder.Names(unread);
    if (!names) {
        throw HistoryError("cannot read " + PathText(m_folder) + ": " + unread);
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
        if (folder.RenameWithoutReplacing(name, folder, EventName(key)) ==
            SpoolFolder::Moved::Exists) {
            folder.Remove(name);
        }
    };
    auto setAside = [&](const std::string& name) {
        if (SetAside(folder, name)) {
            ++counts.setAside;
        }
    };
    for (const std::string& name : *names) {
        if (name.ends_with(".tmp") || name.ends_with(".claimed")) {
            // Left by a program that ended before it was done: a claimed file was never
            // delivered for sure, and is delivered now; a file being written was never said
            // to be kept, and is set aside, whole or not.
            const std::optional<ProcessId> owner = OwnerOf(name);
            // Where ids come back, a file claimed under this process's own id is an ended
            // program's, or one this process claimed and delivers twice: the store keeps an
            // event once, by its key. A file being written under it may be this process's own.
            const bool endedUnderOurId = kProcessIdsComeBack && owner && *owner == ThisProcess() &&
                                         name.ends_with(".claimed");
            if (!owner || (ProcessRunning(*owner, m_folder / name) && !endedUnderOurId)) {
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
        if (!folder.Rename(name, mine).empty()) {
            continue; // another program took it first
        }
        const std::optional<std::string> text = folder.Read(mine, kLargestEvent);
        std::optional<HistoryEvent> event;
        if (text && !text->empty() && text->back() == '\n') {
            event = ParseSpoolLine(text->substr(0, text->size() - 1));
        }
        if (!event || FileStem(event->key) != KeyOf(mine)) {
            // Back under its name first, so that it is set aside as it was found.
            const std::string original = EventName(KeyOf(mine));
            if (folder.Rename(mine, original).empty()) {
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
        folder.Sync();
        throw;
    }
    for (const Claimed& each : claimed) {
        folder.Remove(each.name);
    }
    folder.Sync();
    counts.delivered += claimed.size();
}

std::string HistorySpool::Import(const std::filesystem::path& lines, SpoolDrain& counts) const
{
    if (std::string refused = CheckPrivateFolders(lines.parent_path()); !refused.empty()) {
        return refused;
    }
    LockedLinesFile file(lines);
    if (!file) {
        return file.missing() ? std::string()
                              : "cannot open " + PathText(lines) + ": " + file.failure();
    }
    // An older program may still add to it: under its lock, as it did.
    if (const std::string why = file.Lock(); !why.empty()) {
        return "cannot lock " + PathText(lines) + ": " + why;
    }
    const std::optional<std::string> text = file.Read(kLargestLegacySpool);
    if (!text) {
        return "cannot read " + PathText(lines) + " (not a file, or larger than 256 MB)";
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
            unreadableFolder() /
            PathFromUtf8(PathText(lines.filename()) + "." + std::to_string(ThisProcess()) + "." +
                         std::to_string(std::time(nullptr)) + ".lines");
        if (const std::string why = CreateSyncedFile(aside, unreadable); !why.empty()) {
            return "cannot write " + PathText(aside) + ": " + why;
        }
    }
    if (const std::string why = RemoveFile(lines); !why.empty()) {
        return "cannot remove " + PathText(lines) + ": " + why;
    }
    return {};
}

} // namespace mmp
