#include "historyplatform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace mmp {
namespace {

std::string Errno()
{
    return std::strerror(errno);
}

int Descriptor(std::intptr_t handle)
{
    return static_cast<int>(handle);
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
std::optional<std::string> ReadAll(int fd, std::int64_t limit)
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
        if (static_cast<std::int64_t>(text.size()) > limit) {
            return std::nullopt;
        }
    }
}

void Close(std::intptr_t handle)
{
    if (handle >= 0) {
        ::close(Descriptor(handle));
    }
}

} // namespace

std::filesystem::path UserDataHome()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return xdg;
    }
    std::string home;
    if (const char* set = std::getenv("HOME"); set && set[0]) {
        home = set;
    } else {
        // getpwuid_r: the window and its recorder may ask at once.
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        home = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
                   ? found->pw_dir
                   : "/";
    }
    return std::filesystem::path(home) / ".local" / "share";
}

std::string MakeUserFolder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create the folder " + folder.string() + ": " + std::strerror(errno);
    }
    return {};
}

// lstat, so that a link is seen as the link and never followed.
std::string FolderRefusal(const std::filesystem::path& folder)
{
    struct stat status
    {
    };
    if (::lstat(folder.c_str(), &status) != 0) {
        return errno == ENOENT
                   ? std::string()
                   : "cannot examine the folder " + folder.string() + ": " + std::strerror(errno);
    }
    const std::string refused = "refused the folder " + folder.string() + ": ";
    if (S_ISLNK(status.st_mode)) {
        return refused +
               "it is a symbolic link, and the service history is kept only in a real folder of "
               "the user's own (remove the link)";
    }
    if (!S_ISDIR(status.st_mode)) {
        return refused + "it is not a folder";
    }
    if (status.st_uid != ::geteuid()) {
        return refused + "it belongs to another user (uid " + std::to_string(status.st_uid) +
               "), not to this one (uid " + std::to_string(::geteuid()) + ")";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return refused + "others can write to it (mode " + mode +
               "); make it the user's alone: chmod go-w " + folder.string();
    }
    return {};
}

// A new file is the user's alone from its first byte (SQLite would make it 0644 less the umask);
// O_NOFOLLOW: a link planted in place of the file fails the exclusive create as a file would.
NewFileResult CreateUserFile(const std::filesystem::path& file, std::string& error)
{
    if (const int made =
            ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made >= 0) {
        ::close(made);
        return NewFileResult::Created;
    }
    if (errno == EEXIST) {
        return NewFileResult::Existed;
    }
    error = std::strerror(errno);
    return NewFileResult::Failed;
}

// SQLite makes them with the database file's own mode.
void CreateSqliteCompanions(const std::filesystem::path&)
{
}

// SQLite's SQLITE_OPEN_NOFOLLOW refuses a symbolic link itself.
std::string FileLinkRefusal(const std::filesystem::path&)
{
    return {};
}

ProcessId ThisProcess()
{
    return ::getpid();
}

std::string StationName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

// The login name of the session; a program started without a terminal (the window from the
// desktop) has none, and then the environment or the account tells.
std::string OperatorName()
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

SpoolFolder::SpoolFolder(const std::filesystem::path& folder) : m_path(folder)
{
    m_handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_handle < 0) {
        m_missing = errno == ENOENT;
        m_failure = Errno();
    }
}

SpoolFolder::~SpoolFolder()
{
    Close(m_handle);
}

SpoolFolder::SpoolFolder(SpoolFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_handle(std::exchange(other.m_handle, -1)),
      m_failure(std::move(other.m_failure)), m_missing(other.m_missing)
{
}

SpoolFolder::operator bool() const
{
    return m_handle >= 0;
}

void SpoolFolder::CreateOnce(const std::string& name, std::string_view text) const
{
    const int file = ::openat(Descriptor(m_handle), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) {
        WriteAll(file, text);
        ::close(file);
    }
}

std::string SpoolFolder::WriteSynced(const std::string& name, std::string_view text) const
{
    const int file = ::openat(Descriptor(m_handle), name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return Errno();
    }
    std::string why;
    if (!WriteAll(file, text) || ::fsync(file) != 0) {
        why = Errno();
        ::unlinkat(Descriptor(m_handle), name.c_str(), 0);
    }
    ::close(file);
    return why;
}

std::string SpoolFolder::Rename(const std::string& from, const std::string& to) const
{
    if (::renameat(Descriptor(m_handle), from.c_str(), Descriptor(m_handle), to.c_str()) != 0) {
        return Errno();
    }
    return {};
}

SpoolFolder::Moved SpoolFolder::RenameWithoutReplacing(const std::string& from,
                                                       const SpoolFolder& folder,
                                                       const std::string& to) const
{
    if (::renameat2(Descriptor(m_handle), from.c_str(), Descriptor(folder.m_handle), to.c_str(),
                    RENAME_NOREPLACE) == 0) {
        return Moved::Done;
    }
    return errno == EEXIST ? Moved::Exists : Moved::Failed;
}

void SpoolFolder::Remove(const std::string& name) const
{
    ::unlinkat(Descriptor(m_handle), name.c_str(), 0);
}

std::string SpoolFolder::Sync() const
{
    return ::fsync(Descriptor(m_handle)) == 0 ? std::string() : Errno();
}

std::optional<std::vector<std::string>> SpoolFolder::Names(std::string& error) const
{
    DIR* listing = ::fdopendir(::dup(Descriptor(m_handle)));
    if (listing == nullptr) {
        error = Errno();
        return std::nullopt;
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

std::optional<std::string> SpoolFolder::Read(const std::string& name, std::int64_t limit) const
{
    const int file =
        ::openat(Descriptor(m_handle), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    std::optional<std::string> text = ReadAll(file, limit);
    ::close(file);
    return text;
}

SpoolFolder SpoolFolder::Subfolder(const std::string& name) const
{
    SpoolFolder sub;
    sub.m_path = m_path / name;
    if (::mkdirat(Descriptor(m_handle), name.c_str(), 0700) != 0 && errno != EEXIST) {
        sub.m_failure = Errno();
        return sub;
    }
    sub.m_handle = ::openat(Descriptor(m_handle), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub.m_handle < 0) {
        sub.m_failure = Errno();
    }
    return sub;
}

// A mark is an flock lock held on its file. flock(2): the lock belongs to the open file
// description, "released either by an explicit LOCK_UN operation ... or when all such
// descriptors have been closed", and the system closes the descriptors of a process that ends;
// descriptors opened apart are "treated independently", so two marks of one process exclude each
// other as two processes' do. O_CLOEXEC: a program the process starts does not hold it on.
SpoolMark SpoolFolder::Mark(const std::string& token) const
{
    SpoolMark mark;
    mark.m_name = "." + token + ".running";
    const int file = ::openat(Descriptor(m_handle), mark.m_name.c_str(),
                              O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        mark.m_tryAgain = errno == EEXIST;
        mark.m_failure = Errno();
        return mark;
    }
    // Until it is locked, another program finds the new mark held by no one and removes it:
    // locked, it must still be the file of that name, or it was the one removed.
    struct stat held
    {
    };
    struct stat named
    {
    };
    if (::flock(file, LOCK_EX) != 0 || ::fstat(file, &held) != 0) {
        mark.m_failure = Errno();
        ::close(file);
        return mark;
    }
    if (::fstatat(Descriptor(m_handle), mark.m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        mark.m_tryAgain = true;
        mark.m_failure = "the new mark was removed by another program";
        ::close(file);
        return mark;
    }
    mark.m_folder = ::fcntl(Descriptor(m_handle), F_DUPFD_CLOEXEC, 0);
    if (mark.m_folder < 0) {
        mark.m_failure = Errno();
        ::unlinkat(Descriptor(m_handle), mark.m_name.c_str(), 0);
        ::close(file);
        return mark;
    }
    mark.m_handle = file;
    mark.m_token = token;
    return mark;
}

bool SpoolFolder::MarkHeld(const std::string& token) const
{
    const std::string name = "." + token + ".running";
    const int file =
        ::openat(Descriptor(m_handle), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return errno != ENOENT; // what cannot be looked at is left alone
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        ::close(file); // EWOULDBLOCK: held; anything else: left alone as well
        return true;
    }
    // Locked here: its program has ended (or is making it, and finds it removed).
    ::unlinkat(Descriptor(m_handle), name.c_str(), 0);
    ::close(file);
    return false;
}

SpoolMark::~SpoolMark()
{
    if (m_handle >= 0) {
        // Removed while locked: no program finds it held by no one before it is gone.
        ::unlinkat(Descriptor(m_folder), m_name.c_str(), 0);
        ::close(Descriptor(m_handle));
    }
    if (m_folder >= 0) {
        ::close(Descriptor(m_folder));
    }
}

SpoolMark::SpoolMark(SpoolMark&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_folder(std::exchange(other.m_folder, -1)),
      m_name(std::move(other.m_name)), m_token(std::move(other.m_token)),
      m_failure(std::move(other.m_failure)), m_tryAgain(other.m_tryAgain)
{
}

SpoolMark::operator bool() const
{
    return m_handle >= 0;
}

std::optional<std::vector<std::string>> FolderNames(const std::filesystem::path& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

LockedLinesFile::LockedLinesFile(const std::filesystem::path& file)
{
    m_handle = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (m_handle < 0) {
        m_missing = errno == ENOENT;
        m_failure = Errno();
    }
}

LockedLinesFile::~LockedLinesFile()
{
    Close(m_handle);
}

LockedLinesFile::operator bool() const
{
    return m_handle >= 0;
}

std::string LockedLinesFile::Lock()
{
    return ::flock(Descriptor(m_handle), LOCK_EX) == 0 ? std::string() : Errno();
}

std::optional<std::string> LockedLinesFile::Read(std::int64_t limit) const
{
    return ReadAll(Descriptor(m_handle), limit);
}

std::string CreateSyncedFile(const std::filesystem::path& file, std::string_view text)
{
    const int made =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string why;
    if (made < 0 || !WriteAll(made, text) || ::fsync(made) != 0) {
        why = Errno();
    }
    if (made >= 0) {
        ::close(made);
    }
    return why;
}

std::string RemoveFile(const std::filesystem::path& file)
{
    return ::unlink(file.c_str()) == 0 ? std::string() : Errno();
}

} // namespace mmp
