#pragma once
// What the service history needs of the operating system, one implementation per platform
// (historyplatform_posix.cpp, historyplatform_win32.cpp): the user's data folder, folders and
// files that are the user's alone and never reached through a link, a spool folder whose files
// are written, synced and renamed within it, marks that say a program is at work in it, and who
// runs the program where. Paths are std::filesystem paths (UTF-16 on Windows); what the history
// shows and keeps of them is UTF-8 (PathText).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

// The base of the program's data folder: on Linux $XDG_DATA_HOME, or $HOME/.local/share when
// it is unset or not absolute (the XDG base directories); on Windows $XDG_DATA_HOME when it is
// an absolute path too (the tests' own place, as on Linux), else the user's Local AppData
// folder.
std::filesystem::path UserDataHome();

// Makes the folder, readable and writable by the user alone (0700; on Windows a protected DACL
// that gives the user alone every right, inherited by what is made in it). An empty string when
// it was made or is there already; otherwise "cannot create the folder FOLDER: why".
std::string MakeUserFolder(const std::filesystem::path& folder);

// Why the folder, when it exists, is no place for what the history keeps: a link (on Windows
// any reparse point: a symbolic link, a junction), not a folder, another user's, or one that
// others can add files to. Never follows a link. Empty when it is fine or missing.
std::string FolderRefusal(const std::filesystem::path& folder);

enum class NewFileResult
{
    Created,
    Existed,
    Failed, // why: in the error
};
// Creates the empty file, readable and writable by the user alone, never through a link: a link
// in its place counts as a file that exists.
NewFileResult CreateUserFile(const std::filesystem::path& file, std::string& error);

// SQLite's -wal and -shm files beside the database file, made the user's alone where SQLite
// would not make them so itself: on Windows, where SQLite makes them with the folder's inherited
// rights (a folder the user chose may let others read). An empty file of each is what SQLite
// finds when it makes them itself.
void CreateSqliteCompanions(const std::filesystem::path& file);

// Why SQLite must not open the file: on Windows a reparse point in its place (SQLite's own
// SQLITE_OPEN_NOFOLLOW looks for symbolic links on Unix alone). Empty when none is there.
std::string FileLinkRefusal(const std::filesystem::path& file);

using ProcessId = std::int64_t;
// The process's id, for names that only need to differ between the programs running now.
ProcessId ThisProcess();

// The computer's name and the name of the user who runs the program, for the events.
std::string StationName();
std::string OperatorName();

// The mark of a program at work in a spool folder: from before the program names a file there
// with the mark's token until the mark is destroyed, or the program ends however it ends, a kill
// too: the system lets go of what an ended process held (Windows closes its handles, Linux
// releases the locks of its open files). So a file named with a token whose mark no one holds
// was left by a program that has ended, whatever process ids the system has handed out since
// (Windows gives an ended process's id to the next soon, Wine at once). Destroyed, the mark is
// removed.
class SpoolMark
{
public:
    SpoolMark() = default;
    ~SpoolMark();
    SpoolMark(SpoolMark&& other) noexcept;
    SpoolMark(const SpoolMark&) = delete;
    SpoolMark& operator=(const SpoolMark&) = delete;
    SpoolMark& operator=(SpoolMark&&) = delete;

    explicit operator bool() const;
    const std::string& token() const { return m_token; }
    // Why none was made, and whether because another mark has the token, or one of its making
    // was taken away by a program that found it not held yet: a new token may then be tried.
    const std::string& failure() const { return m_failure; }
    bool tryAgain() const { return m_tryAgain; }

private:
    friend class SpoolFolder;

    std::intptr_t m_handle = -1; // a descriptor, or a HANDLE
    std::intptr_t m_folder = -1; // the folder's own descriptor, to remove the mark (Linux)
    std::string m_name;
    std::string m_token;
    std::string m_failure;
    bool m_tryAgain = false;
};

// A spool folder opened once and its files reached by name within it: a link planted in place
// of the folder, or of a file in it, is never followed. Failures are the system's reason in
// words.
class SpoolFolder
{
public:
    // Opens the folder itself; a link in its place is not opened (missing() is then false).
    explicit SpoolFolder(const std::filesystem::path& folder);
    ~SpoolFolder();
    SpoolFolder(SpoolFolder&& other) noexcept;
    SpoolFolder(const SpoolFolder&) = delete;
    SpoolFolder& operator=(const SpoolFolder&) = delete;
    SpoolFolder& operator=(SpoolFolder&&) = delete;

    explicit operator bool() const;
    // Why it could not be opened, and whether because it is not there.
    const std::string& failure() const { return m_failure; }
    bool missing() const { return m_missing; }

    // Creates name with text when no file of that name is there; says nothing of a failure.
    void CreateOnce(const std::string& name, std::string_view text) const;
    // Writes text to name (made, or emptied first) and syncs it to the disk. Empty, or why.
    std::string WriteSynced(const std::string& name, std::string_view text) const;
    // Renames from to to in the folder, replacing to, on the disk when it returns where the
    // system offers that (Windows: MOVEFILE_WRITE_THROUGH). Empty, or why.
    std::string Rename(const std::string& from, const std::string& to) const;
    enum class Moved
    {
        Done,
        Exists, // to is there: nothing moved
        Failed,
    };
    // Renames from to to in folder, never replacing a file there.
    Moved RenameWithoutReplacing(const std::string& from, const SpoolFolder& folder,
                                 const std::string& to) const;
    void Remove(const std::string& name) const;
    // The folder's entries (names made, renamed and removed) on the disk. Empty, or why.
    std::string Sync() const;
    // The names in the folder; nullopt (why in the error) when it cannot be read.
    std::optional<std::vector<std::string>> Names(std::string& error) const;
    // The bytes of the regular file name, at most limit of them; nullopt when it cannot be read
    // or is larger.
    std::optional<std::string> Read(const std::string& name, std::int64_t limit) const;
    // Makes the folder name in this one (the user's alone) and opens it.
    SpoolFolder Subfolder(const std::string& name) const;
    // Makes the mark .TOKEN.running of a program at work in the folder, and holds it: token is
    // made of lower-case hexadecimal digits.
    SpoolMark Mark(const std::string& token) const;
    // Whether a program that runs holds the mark of token. A mark that no one holds (its
    // program ended) is removed; a missing one is held by no one.
    bool MarkHeld(const std::string& token) const;

private:
    SpoolFolder() = default;

    std::filesystem::path m_path;
    std::intptr_t m_handle = -1; // a descriptor, or a HANDLE
    std::string m_failure;
    bool m_missing = false;
};

// The names in the folder, without opening it to hold: nullopt when it cannot be read.
std::optional<std::vector<std::string>> FolderNames(const std::filesystem::path& folder);

// The spool file of earlier releases, one line per event, which those programs appended to
// under a lock.
class LockedLinesFile
{
public:
    // Opens the file for reading and writing, never through a link.
    explicit LockedLinesFile(const std::filesystem::path& file);
    ~LockedLinesFile();
    LockedLinesFile(const LockedLinesFile&) = delete;
    LockedLinesFile& operator=(const LockedLinesFile&) = delete;

    explicit operator bool() const;
    bool missing() const { return m_missing; }
    const std::string& failure() const { return m_failure; }
    // Waits for the lock the earlier programs took to append. Empty, or why.
    std::string Lock();
    // The whole file, when it is a regular file of at most limit bytes.
    std::optional<std::string> Read(std::int64_t limit) const;

private:
    std::intptr_t m_handle = -1;
    std::string m_failure;
    bool m_missing = false;
};

// Creates the new file with text, the user's alone, never through a link, and syncs it. Empty,
// or why.
std::string CreateSyncedFile(const std::filesystem::path& file, std::string_view text);
// Removes the file. Empty, or why.
std::string RemoveFile(const std::filesystem::path& file);

} // namespace mmp
