#include "historyspool.h"

#include "files/fileio.h"
#include "historyplatform.h"
#include "historystore.h"
#include "privatefolder.h"
#include "record/paramblock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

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

// A written event's file, and the names a program gives it while it writes and delivers it:
// named with the token of its mark, which it holds meanwhile.
std::string EventName(std::string_view stem)
{
    return std::string(stem) + std::string(kEventSuffix);
}

std::string ClaimedName(std::string_view stem, const SpoolMark& mark)
{
    return "." + std::string(stem) + "." + mark.token() + ".claimed";
}

std::string TemporaryName(std::string_view stem, const SpoolMark& mark)
{
    return "." + std::string(stem) + "." + mark.token() + ".tmp";
}

constexpr std::string_view kMarkSuffix = ".running";

// A token: 1 to 32 lower-case hexadecimal digits.
std::optional<std::string> Token(std::string_view text)
{
    constexpr std::size_t kLongest = 32;
    if (text.empty() || text.size() > kLongest ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return std::string(text);
}

// The token of ".KEY.TOKEN.tmp" (being written) and ".KEY.TOKEN.claimed" (being delivered).
// Names an earlier build gave its files, with its process id in this place, read as tokens
// whose marks no one holds.
std::optional<std::string> TokenOf(std::string_view name)
{
    const std::size_t end = name.rfind('.');
    const std::size_t start = end == std::string_view::npos || end == 0 ? std::string_view::npos
                                                                        : name.rfind('.', end - 1);
    if (start == std::string_view::npos || start == 0) {
        return std::nullopt;
    }
    return Token(name.substr(start + 1, end - start - 1));
}

// The token of a mark, ".TOKEN.running".
std::optional<std::string> MarkTokenOf(std::string_view name)
{
    if (!name.starts_with('.') || !name.ends_with(kMarkSuffix)) {
        return std::nullopt;
    }
    return Token(name.substr(1, name.size() - 1 - kMarkSuffix.size()));
}

// A mark of this work (one Add, one Drain) in the folder, under a token of 64 random bits that
// no other program's has. No mark (why in error) when the folder takes none.
SpoolMark MarkWork(const SpoolFolder& folder, std::string& error)
{
    static std::mutex lock; // std::random_device is not made for two threads at once
    static std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t bits = 0;
        {
            std::lock_guard guard(lock);
            bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
        }
        char token[17];
        std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(bits));
        SpoolMark mark = folder.Mark(token);
        if (mark || !mark.tryAgain()) {
            error = mark.failure();
            return mark;
        }
    }
    error = "no free name for the mark of a program at work";
    return {};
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
    // Optional members are left out when unset, and ParseSpoolLine reads their absence as unset
    // again.
    if (event.serial) {
        line["serial"] = *event.serial;
    }
    if (event.record) {
        line["record"] = HexText(*event.record);
    }
    if (event.before) {
        line["before"] = HexText(*event.before);
    }
    // Tests the optional, not the bool: a false answer is written too and stays distinct from
    // none.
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
    const std::string where = PathText(m_folder / name);
    // Held until the event has its name: a program that drains meanwhile leaves the file being
    // written alone, and sets it aside only once this program has ended without renaming it.
    std::string unmarked;
    const SpoolMark mark = MarkWork(folder, unmarked);
    if (!mark) {
        return "cannot write " + where + ": " + unmarked;
    }
    const std::string temporary = TemporaryName(stem, mark);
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
    // Held until every file this drain claims is delivered or given back.
    std::string unmarked;
    const SpoolMark mark = MarkWork(folder, unmarked);
    if (!mark) {
        throw HistoryError("cannot drain " + PathText(m_folder) + ": " + unmarked);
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
    // Whether the program of a token is at work, asked once per token and drain. A file is
    // named with a token only once its mark is held, and the mark goes only once its program
    // is done with the file: asked after the file was seen, a mark no one holds means the file
    // is gone by now or was left by a program that ended.
    std::map<std::string, bool> atWork;
    auto working = [&](const std::string& token) {
        const auto known = atWork.find(token);
        return known != atWork.end() ? known->second
                                     : atWork.emplace(token, folder.MarkHeld(token)).first->second;
    };
    for (const std::string& name : *names) {
        if (const std::optional<std::string> token = MarkTokenOf(name)) {
            working(*token); // one that its program left as it ended (Linux keeps them) goes
            continue;
        }
        if (name.ends_with(".tmp") || name.ends_with(".claimed")) {
            // Left by a program that ended before it was done: a claimed file was never
            // delivered for sure, and is delivered now; a file being written was never said
            // to be kept, and is set aside, whole or not.
            const std::optional<std::string> token = TokenOf(name);
            if (!token || working(*token)) {
                continue;
            }
            if (name.ends_with(".tmp")) {
                setAside(name);
                continue;
            }
        } else if (!WaitingEventName(name)) {
            continue;
        }
        // Never over a file of this drain: of two files of one key (a claimed one left behind
        // and the newer one written since), the second waits for the next drain. The store
        // keeps an event's newest state whatever the order it gets them in.
        const std::string mine = ClaimedName(KeyOf(name), mark);
        if (folder.RenameWithoutReplacing(name, folder, mine) != SpoolFolder::Moved::Done) {
            continue; // another program took it first, or it waits
        }
        const std::optional<std::string> text = folder.Read(mine, kLargestEvent);
        std::optional<HistoryEvent> event;
        if (text && !text->empty() && text->back() == '\n') {
            event = ParseSpoolLine(text->substr(0, text->size() - 1));
        }
        if (!event || FileStem(event->key) != KeyOf(mine)) {
            // Back under its name first, so that it is set aside as it was found; never over a
            // newer version of the event written meanwhile.
            std::string found = EventName(KeyOf(mine));
            if (folder.RenameWithoutReplacing(mine, folder, found) != SpoolFolder::Moved::Done) {
                found = mine;
            }
            setAside(found);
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
