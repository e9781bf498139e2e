// The history's files in Windows' terms. What each promise rests on, from the Win32
// documentation (learn.microsoft.com/windows/win32/api/...):
// - Durable: FlushFileBuffers "causes all buffered data to be written to a file"
//   (fileapi/nf-fileapi-flushfilebuffers); MoveFileExW with MOVEFILE_WRITE_THROUGH "does not
//   return until the file is actually moved on the disk" (winbase/nf-winbase-movefileexw).
//   Windows has no flush of a folder's entries: the rename that makes an event's file is the
//   write-through one, and a removal that did not reach the disk only gives an event back that
//   the store keeps once by its key.
// - No link followed: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point (a
//   symbolic link, a junction, a mount point) itself, "normal reparse point processing will not
//   occur" (fileapi/nf-fileapi-createfilew), and what is opened is refused when its attributes
//   carry FILE_ATTRIBUTE_REPARSE_POINT (GetFileInformationByHandle). A folder is opened with
//   FILE_FLAG_BACKUP_SEMANTICS, the flag a folder's handle needs, and without FILE_SHARE_DELETE,
//   so that while the spool works in it no one can rename it away and put a link in its place.
// - The user's own folder: its owner (GetSecurityInfo, aclapi/nf-aclapi-getsecurityinfo) is the
//   user of the process's token (TokenUser) or the token's default owner for new objects
//   (TokenOwner: the Administrators group for an elevated administrator), and no allowed ACE of
//   its DACL gives anyone but the user, SYSTEM or the Administrators (who can take any file
//   anyway, as root can) a right to add, remove or rename what is in it, to change its rights or
//   owner; a NULL DACL gives everyone everything. What the history makes has a protected DACL
//   ("D:P", sddl) that gives the user alone every right: no ACE inherited from a folder above
//   opens it to others, and what is made inside inherits the same (OI, CI).
// - A program at work in the spool: a handle it holds on a mark file without FILE_SHARE_DELETE,
//   which Windows closes when the program ends (SpoolFolder::Mark), never the process's id: an
//   ended process's id goes to the next soon, under Wine at once.
// - The data folder: SHGetKnownFolderPath(FOLDERID_LocalAppData), the user's own, not roamed
//   (shlobj_core/nf-shlobj_core-shgetknownfolderpath).
// Paths go to the wide functions as they are: UTF-16, never through the ANSI code page.

#include "files/fileio.h"
#include "historyplatform.h"

#include <aclapi.h>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <sddl.h>
#include <shlobj.h>
#include <utility>
#include <windows.h>

namespace mmp {
namespace {

// The system's words for an error code, with the code, as the rest of the program says them:
// "Access is denied. (error 5)".
std::string Reason(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = length > 0 && text ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    std::string said = PathText(std::filesystem::path(words));
    return (said.empty() ? std::string("error") : said) + " (error " + std::to_string(code) + ")";
}

std::string LastError()
{
    return Reason(GetLastError());
}

class Handle
{
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE))
    {
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (*this) {
            CloseHandle(m_handle);
        }
    }
    HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }
    explicit operator bool() const { return m_handle != INVALID_HANDLE_VALUE && m_handle; }

private:
    HANDLE m_handle;
};

struct LocalFreed
{
    void operator()(void* memory) const { LocalFree(memory); }
};

// The SID of the process's user and the default owner of what it makes, as SDDL strings.
struct Identity
{
    std::wstring user;
    std::wstring owner;
};

std::wstring SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::wstring TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS what)
{
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, what, buffer.data(), size, &size)) {
        return {};
    }
    if (what == TokenUser) {
        return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    }
    return SidText(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

const Identity& Me()
{
    static const Identity identity = [] {
        Identity found;
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            found.user = TokenSid(token, TokenUser);
            found.owner = TokenSid(token, TokenOwner);
            CloseHandle(token);
        }
        return found;
    }();
    return identity;
}

// A security descriptor that gives the user alone every right, for a folder (inherited by what
// is made in it) or a file; none when the user is unknown (the system's default then).
std::unique_ptr<void, LocalFreed> UserOnly(bool folder)
{
    if (Me().user.empty()) {
        return nullptr;
    }
    const std::wstring sddl =
        std::wstring(folder ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;") + Me().user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<void, LocalFreed>(descriptor);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the file or folder at path itself, never what a reparse point there leads to.
Handle OpenEntry(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags = 0, SECURITY_ATTRIBUTES* security = nullptr)
{
    return Handle(CreateFileW(path.c_str(), access, share, security, disposition,
                              flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsReparsePoint(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info = nullptr)
{
    BY_HANDLE_FILE_INFORMATION found{};
    if (!GetFileInformationByHandle(handle, &found)) {
        return true; // what cannot be examined is not taken for a plain file
    }
    if (info) {
        *info = found;
    }
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A folder's handle: its own (a reparse point there is refused), held so that it cannot be
// renamed or removed meanwhile.
Handle OpenFolder(const std::filesystem::path& folder, std::string& failure, bool& missing)
{
    Handle handle =
        OpenEntry(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) {
        const DWORD code = GetLastError();
        missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        failure = Reason(code);
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (IsReparsePoint(handle.get(), &info)) {
        failure = "it is a link (a reparse point), which is not followed";
        return Handle();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        failure = "it is not a folder";
        return Handle();
    }
    return handle;
}

bool WriteAll(HANDLE file, std::string_view text)
{
    while (!text.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        DWORD wrote = 0;
        if (!WriteFile(file, text.data(), piece, &wrote, nullptr)) {
            return false;
        }
        if (wrote == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        text.remove_prefix(wrote);
    }
    return true;
}

std::optional<std::string> ReadAll(HANDLE file, std::int64_t limit)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (IsReparsePoint(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    const std::int64_t size =
        (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) {
        return std::nullopt;
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, got);
        if (static_cast<std::int64_t>(text.size()) > limit) {
            return std::nullopt;
        }
    }
}

// Creates a new file of the user's alone and writes text to it; false with the error set.
Handle CreateNewUserFile(const std::filesystem::path& file, DWORD disposition)
{
    const std::unique_ptr<void, LocalFreed> descriptor = UserOnly(false);
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    return OpenEntry(file, GENERIC_READ | GENERIC_WRITE, kShareAll, disposition,
                     FILE_ATTRIBUTE_NORMAL, &security);
}

// Who may add, remove or rename what is in a folder, or change who may.
constexpr ACCESS_MASK kWriting = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                 DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool Trusted(const std::wstring& sid)
{
    // The user; SYSTEM and the Administrators, who can take any file.
    return sid == Me().user || sid == L"S-1-5-18" || sid == L"S-1-5-32-544";
}

// The account's name, for a person: "Everyone", "BUILTIN\Users"; the SID when it has none.
std::string AccountName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        std::wstring full = domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        return PathText(std::filesystem::path(full));
    }
    return PathText(std::filesystem::path(SidText(sid)));
}

} // namespace

std::filesystem::path UserDataHome()
{
    // The tests' own place, as XDG_DATA_HOME is on Linux.
    if (const wchar_t* xdg = _wgetenv(L"XDG_DATA_HOME"); xdg && xdg[0]) {
        if (std::filesystem::path chosen(xdg); chosen.is_absolute()) {
            return chosen.make_preferred(); // named with Windows' own separators
        }
    }
    wchar_t* folder = nullptr;
    std::filesystem::path found;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        found = folder;
    }
    CoTaskMemFree(folder);
    return found;
}

std::string MakeUserFolder(const std::filesystem::path& folder)
{
    const std::unique_ptr<void, LocalFreed> descriptor = UserOnly(true);
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    if (!CreateDirectoryW(folder.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return "cannot create the folder " + PathText(folder) + ": " + LastError();
    }
    return {};
}

std::string FolderRefusal(const std::filesystem::path& folder)
{
    Handle handle = OpenEntry(folder, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? std::string()
                   : "cannot examine the folder " + PathText(folder) + ": " + Reason(code);
    }
    const std::string refused = "refused the folder " + PathText(folder) + ": ";
    BY_HANDLE_FILE_INFORMATION info{};
    if (IsReparsePoint(handle.get(), &info)) {
        return refused +
               "it is a link (a reparse point: a symbolic link or a junction), and the service "
               "history is kept only in a real folder of the user's own (remove the link)";
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return refused + "it is not a folder";
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD code = GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &descriptor);
        code != ERROR_SUCCESS) {
        return "cannot examine the folder " + PathText(folder) + ": " + Reason(code);
    }
    const std::unique_ptr<void, LocalFreed> freed(descriptor);
    const std::wstring ownerSid = SidText(owner);
    if (ownerSid.empty() || (ownerSid != Me().user && ownerSid != Me().owner)) {
        return refused + "it belongs to another user (" + AccountName(owner) + ", " +
               PathText(std::filesystem::path(ownerSid)) + "), not to this one (" +
               PathText(std::filesystem::path(Me().user)) + ")";
    }
    const std::string remedy = "; make it the user's alone: icacls \"" + PathText(folder) +
                               "\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\"";
    if (dacl == nullptr) {
        return refused + "everyone can write to it (it has no access list)" + remedy;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An ACE for what is made inside alone does not open the folder itself; what the
        // history makes there has rights of its own.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & kWriting) != 0 && !Trusted(SidText(sid))) {
            return refused + "others can write to it (" + AccountName(sid) + ")" + remedy;
        }
    }
    return {};
}

NewFileResult CreateUserFile(const std::filesystem::path& file, std::string& error)
{
    // CREATE_NEW fails on anything in the file's place, a reparse point too.
    if (Handle made = CreateNewUserFile(file, CREATE_NEW); made) {
        return NewFileResult::Created;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        return NewFileResult::Existed;
    }
    error = Reason(code);
    return NewFileResult::Failed;
}

void CreateSqliteCompanions(const std::filesystem::path& file)
{
    for (const wchar_t* suffix : {L"-wal", L"-shm"}) {
        std::filesystem::path companion = file;
        companion += suffix;
        std::string ignored;
        CreateUserFile(companion, ignored);
    }
}

std::string FileLinkRefusal(const std::filesystem::path& file)
{
    Handle handle =
        OpenEntry(file, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) {
        return {}; // SQLite says what stands in the way
    }
    if (IsReparsePoint(handle.get())) {
        return "it is a link (a reparse point), and the service history is never opened through "
               "one";
    }
    return {};
}

ProcessId ThisProcess()
{
    return GetCurrentProcessId();
}

std::string StationName()
{
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        size = 256;
        if (!GetComputerNameW(name, &size)) {
            return {};
        }
    }
    return PathText(std::filesystem::path(std::wstring(name, size)));
}

std::string OperatorName()
{
    wchar_t name[257];
    DWORD size = 257;
    if (GetUserNameW(name, &size) && size > 1) {
        return PathText(std::filesystem::path(std::wstring(name, size - 1)));
    }
    if (const wchar_t* variable = _wgetenv(L"USERNAME"); variable && variable[0]) {
        return PathText(std::filesystem::path(variable));
    }
    return {};
}

SpoolFolder::SpoolFolder(const std::filesystem::path& folder) : m_path(folder)
{
    Handle handle = OpenFolder(folder, m_failure, m_missing);
    m_handle = reinterpret_cast<std::intptr_t>(handle.release());
}

SpoolFolder::~SpoolFolder()
{
    if (*this) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

SpoolFolder::SpoolFolder(SpoolFolder&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_handle(
          std::exchange(other.m_handle, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
      m_failure(std::move(other.m_failure)), m_missing(other.m_missing)
{
}

SpoolFolder::operator bool() const
{
    const HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

void SpoolFolder::CreateOnce(const std::string& name, std::string_view text) const
{
    if (Handle file = CreateNewUserFile(m_path / PathFromUtf8(name), CREATE_NEW); file) {
        WriteAll(file.get(), text);
    }
}

std::string SpoolFolder::WriteSynced(const std::string& name, std::string_view text) const
{
    const std::filesystem::path path = m_path / PathFromUtf8(name);
    Handle file = CreateNewUserFile(path, CREATE_ALWAYS);
    if (!file) {
        return LastError();
    }
    if (IsReparsePoint(file.get())) {
        return "it is a link (a reparse point), which is not followed";
    }
    if (!WriteAll(file.get(), text) || !FlushFileBuffers(file.get())) {
        const std::string why = LastError();
        CloseHandle(file.release());
        DeleteFileW(path.c_str());
        return why;
    }
    return {};
}

std::string SpoolFolder::Rename(const std::string& from, const std::string& to) const
{
    if (!MoveFileExW((m_path / PathFromUtf8(from)).c_str(), (m_path / PathFromUtf8(to)).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return LastError();
    }
    return {};
}

SpoolFolder::Moved SpoolFolder::RenameWithoutReplacing(const std::string& from,
                                                       const SpoolFolder& folder,
                                                       const std::string& to) const
{
    if (MoveFileExW((m_path / PathFromUtf8(from)).c_str(),
                    (folder.m_path / PathFromUtf8(to)).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return Moved::Done;
    }
    const DWORD code = GetLastError();
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? Moved::Exists
                                                                     : Moved::Failed;
}

void SpoolFolder::Remove(const std::string& name) const
{
    DeleteFileW((m_path / PathFromUtf8(name)).c_str());
}

std::string SpoolFolder::Sync() const
{
    return {}; // the renames wrote through
}

std::optional<std::vector<std::string>> SpoolFolder::Names(std::string& error) const
{
    std::optional<std::vector<std::string>> names = FolderNames(m_path);
    if (!names) {
        error = LastError();
    }
    return names;
}

std::optional<std::string> SpoolFolder::Read(const std::string& name, std::int64_t limit) const
{
    const Handle file = OpenEntry(m_path / PathFromUtf8(name), GENERIC_READ, kShareAll,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) {
        return std::nullopt;
    }
    return ReadAll(file.get(), limit);
}

SpoolFolder SpoolFolder::Subfolder(const std::string& name) const
{
    SpoolFolder sub;
    sub.m_path = m_path / PathFromUtf8(name);
    if (std::string failed = MakeUserFolder(sub.m_path); !failed.empty()) {
        sub.m_failure = std::move(failed);
        return sub;
    }
    Handle handle = OpenFolder(sub.m_path, sub.m_failure, sub.m_missing);
    sub.m_handle = reinterpret_cast<std::intptr_t>(handle.release());
    return sub;
}

// A mark is a handle held on its file without FILE_SHARE_DELETE: while it is open, no other
// open of the file for delete access succeeds ("otherwise, other processes cannot open the file
// or device if they request delete access"; the sharing options "remain in effect until that
// handle is closed, regardless of process context", CreateFileW), and when the process ends,
// however it ends, "all kernel objects are closed" (Terminating a Process,
// procthread/terminating-a-process). FILE_FLAG_DELETE_ON_CLOSE: "the file is to be deleted
// immediately after all of its handles are closed", so the mark goes with its program.
SpoolMark SpoolFolder::Mark(const std::string& token) const
{
    SpoolMark mark;
    mark.m_name = "." + token + ".running";
    const std::unique_ptr<void, LocalFreed> descriptor = UserOnly(false);
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    Handle file =
        OpenEntry(m_path / PathFromUtf8(mark.m_name), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, &security);
    if (!file) {
        const DWORD code = GetLastError();
        mark.m_tryAgain = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        mark.m_failure = Reason(code);
        return mark;
    }
    mark.m_handle = reinterpret_cast<std::intptr_t>(file.release());
    mark.m_token = token;
    return mark;
}

// Opened for delete access, which its program's handle shares with no one: a sharing violation
// says that program runs. Opened, the mark is no one's: a system that went down left it, and it
// is deleted (FILE_DISPOSITION_INFO through SetFileInformationByHandle, which needs the DELETE
// access asked for). Missing, or refused as a file whose deletion is pending (its program closed
// it; the folder is the user's alone, so no right is wanting), it is held by no one either.
bool SpoolFolder::MarkHeld(const std::string& token) const
{
    Handle file = OpenEntry(m_path / PathFromUtf8("." + token + ".running"), DELETE, kShareAll,
                            OPEN_EXISTING);
    if (!file) {
        const DWORD code = GetLastError();
        return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
               code != ERROR_ACCESS_DENIED;
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone);
    return false;
}

SpoolMark::~SpoolMark()
{
    if (*this) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // deleted on its close
    }
}

SpoolMark::SpoolMark(SpoolMark&& other) noexcept
    : m_handle(
          std::exchange(other.m_handle, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
      m_folder(other.m_folder), m_name(std::move(other.m_name)), m_token(std::move(other.m_token)),
      m_failure(std::move(other.m_failure)), m_tryAgain(other.m_tryAgain)
{
}

SpoolMark::operator bool() const
{
    const HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

std::optional<std::vector<std::string>> FolderNames(const std::filesystem::path& folder)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    do {
        names.push_back(PathText(std::filesystem::path(found.cFileName)));
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) {
        SetLastError(code);
        return std::nullopt;
    }
    return names;
}

LockedLinesFile::LockedLinesFile(const std::filesystem::path& file)
{
    Handle handle = OpenEntry(file, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL);
    if (!handle) {
        const DWORD code = GetLastError();
        m_missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        m_failure = Reason(code);
        return;
    }
    if (IsReparsePoint(handle.get())) {
        m_failure = "it is a link (a reparse point), which is not followed";
        return;
    }
    m_handle = reinterpret_cast<std::intptr_t>(handle.release());
}

LockedLinesFile::~LockedLinesFile()
{
    if (*this) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

LockedLinesFile::operator bool() const
{
    const HANDLE handle = reinterpret_cast<HANDLE>(m_handle);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

std::string LockedLinesFile::Lock()
{
    OVERLAPPED whole{};
    if (!LockFileEx(reinterpret_cast<HANDLE>(m_handle), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        return LastError();
    }
    return {};
}

std::optional<std::string> LockedLinesFile::Read(std::int64_t limit) const
{
    return ReadAll(reinterpret_cast<HANDLE>(m_handle), limit);
}

std::string CreateSyncedFile(const std::filesystem::path& file, std::string_view text)
{
    const Handle made = CreateNewUserFile(file, CREATE_NEW);
    if (!made || !WriteAll(made.get(), text) || !FlushFileBuffers(made.get())) {
        return LastError();
    }
    return {};
}

std::string RemoveFile(const std::filesystem::path& file)
{
    return DeleteFileW(file.c_str()) ? std::string() : LastError();
}

} // namespace mmp
