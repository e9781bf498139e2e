#include "historyspool.h"

#include "historystore.h"
#include "privatefolder.h"
#include "record/paramblock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mmp {
namespace {

std::optional<ParamWireBytes> Record(const nlohmann::json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    ParamWireBytes record{};
    if (!ReadHexText(found->get_ref<const std::string&>(), record)) {
        throw std::invalid_argument("a record that is not 514 hexadecimal digits");
    }
    return record;
}

// The file, open and locked for as long as it lives; closing it ends the lock.
class LockedFile
{
public:
    LockedFile(const std::filesystem::path& file, int flags)
    {
        m_fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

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
        HistoryEvent event;
        event.key = object.at("key").get<std::string>();
        event.time = HistoryTime(std::chrono::microseconds(object.at("time").get<std::int64_t>()));
        const std::optional<HistoryKind> kind =
            ParseHistoryKind(object.at("kind").get<std::string>());
        if (!kind || event.key.empty()) {
            return std::nullopt;
        }
        event.kind = *kind;
        event.address = object.at("address").get<std::string>();
        if (object.contains("serial")) {
            event.serial = object.at("serial").get<std::uint16_t>();
        }
        event.station = object.at("station").get<std::string>();
        event.operatorName = object.at("operator").get<std::string>();
        event.record = Record(object, "record");
        event.before = Record(object, "before");
        if (object.contains("acknowledged")) {
            event.acknowledged = object.at("acknowledged").get<bool>();
        }
        event.outcome = object.at("outcome").get<std::string>();
        event.file = object.at("file").get<std::string>();
        event.fileSha256 = object.at("fileSha256").get<std::string>();
        event.recordsSent = object.at("recordsSent").get<std::size_t>();
        event.recordCount = object.at("recordCount").get<std::size_t>();
        return event;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string HistorySpool::Add(const HistoryEvent& event)
{
    if (std::string failed = CreatePrivateFolders(m_file.parent_path()); !failed.empty()) {
        return failed;
    }
    const LockedFile spool(m_file, O_WRONLY | O_APPEND | O_CREAT);
    if (spool.fd() < 0) {
        return "cannot open " + m_file.string() + ": " + std::strerror(errno);
    }
    // One write of the whole line: with O_APPEND and the lock, lines never interleave.
    if (!WriteAll(spool.fd(), SpoolLine(event) + '\n') || ::fsync(spool.fd()) != 0) {
        return "cannot write " + m_file.string() + ": " + std::strerror(errno);
    }
    return {};
}

bool HistorySpool::Empty() const
{
    struct stat status
    {
    };
    return ::stat(m_file.c_str(), &status) != 0 || status.st_size == 0;
}

void HistorySpool::Drain(const std::function<void(const std::vector<HistoryEvent>&)>& take)
{
    // Emptied in place: never through a folder someone else could have planted a link in.
    if (const std::string refused = CheckPrivateFolders(m_file.parent_path()); !refused.empty()) {
        throw HistoryError(refused);
    }
    const LockedFile spool(m_file, O_RDWR);
    if (spool.fd() < 0) {
        if (errno == ENOENT) {
            return;
        }
        throw HistoryError("cannot open " + m_file.string() + ": " + std::strerror(errno));
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(spool.fd(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw HistoryError("cannot read " + m_file.string() + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream lines(text);
    std::string line;
    std::vector<HistoryEvent> events;
    while (std::getline(lines, line)) {
        // A line cut short by a crash was never reported as spooled: it is passed over.
        if (std::optional<HistoryEvent> event = ParseSpoolLine(line)) {
            events.push_back(std::move(*event));
        }
    }
    if (!events.empty()) {
        take(events);
    }
    if (::ftruncate(spool.fd(), 0) != 0 || ::fsync(spool.fd()) != 0) {
        throw HistoryError("cannot empty " + m_file.string() + ": " + std::strerror(errno));
    }
}

} // namespace mmp
