#include "historyfixture.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#endif

namespace mmp::test {

ParamWireBytes SampleRecord(std::uint16_t serial, std::uint8_t seed)
{
    ParamWireBytes record{};
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(seed + i);
    }
    record[0] = static_cast<std::uint8_t>(serial >> 8);
    record[1] = static_cast<std::uint8_t>(serial & 0xFF);
    return record;
}

HistoryEvent SampleEvent(HistoryKind kind, const std::string& address, std::uint16_t serial, int n)
{
    HistoryEvent event;
    event.key = "key-" + address + "-" + std::to_string(n);
    event.time = HistoryTime(std::chrono::microseconds(1'765'000'000'000'000LL + n * 1'000'001LL));
    event.kind = kind;
    event.address = address;
    event.serial = serial;
    event.station = "bench-7";
    event.operatorName = "jkowalski";
    event.outcome = "Parameters written";
    switch (kind) {
    case HistoryKind::Read:
        event.record = SampleRecord(serial, static_cast<std::uint8_t>(n));
        break;
    case HistoryKind::Write:
        event.record = SampleRecord(serial, static_cast<std::uint8_t>(n));
        event.before = SampleRecord(serial, static_cast<std::uint8_t>(n + 128));
        event.acknowledged = n % 2 == 0;
        break;
    case HistoryKind::Verify:
        event.record = SampleRecord(serial, static_cast<std::uint8_t>(n + 7));
        event.acknowledged = true;
        break;
    case HistoryKind::Upload:
        event.serial.reset();
        event.file = "/srv/data/Kiefer \xC3\xA4" + std::to_string(n) + ".hex";
        event.fileSha256 = std::string(64, 'a');
        event.recordsSent = 311;
        event.recordCount = 312;
        event.acknowledged = false;
        break;
    }
    return event;
}

HistoryEvent WithoutId(HistoryEvent event)
{
    event.id = 0;
    return event;
}

PostgresServer& SharedPostgresServer()
{
    static PostgresServer server;
    return server;
}

std::string NewPostgresDatabase()
{
    if (!PostgresServer::Wanted()) {
        return {};
    }
    PostgresServer& server = SharedPostgresServer();
    if (!server.running()) {
        const std::string failed = server.Start();
        EXPECT_EQ(failed, "");
        if (!failed.empty()) {
            return {};
        }
    }
    static std::atomic<int> count{0};
    const std::string name = "history" + std::to_string(++count);
    const std::string failed = server.CreateDatabase(name);
    EXPECT_EQ(failed, "");
    return failed.empty() ? server.Uri(name) : std::string();
}

std::string Rooted(const std::string& posixPath)
{
#ifdef _WIN32
    return "C:" + posixPath;
#else
    return posixPath;
#endif
}

#ifdef _WIN32
namespace {

std::string SidText(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string result(text);
    LocalFree(text);
    return result;
}

std::string MySid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[512];
    DWORD size = 0;
    const bool got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    return got ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : std::string();
}

} // namespace

std::string OthersWithAccess(const std::filesystem::path& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "(no access list to read)";
    }
    std::string others = dacl ? "" : "(a NULL DACL: everyone)";
    const std::string me = MySid();
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry) ||
            static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        const std::string sid = SidText(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart);
        if (sid != me && sid != "S-1-5-18" && sid != "S-1-5-32-544") {
            others += (others.empty() ? "" : " ") + sid;
        }
    }
    LocalFree(descriptor);
    return others;
}

bool SetAccess(const std::filesystem::path& path, const std::string& sddl)
{
    std::string text = sddl;
    for (std::size_t at = text.find("ME"); at != std::string::npos; at = text.find("ME", at)) {
        text.replace(at, 2, MySid());
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return false;
    }
    const bool set = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
    LocalFree(descriptor);
    return set;
}
#endif

bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                 bool folder)
{
#ifdef _WIN32
    // A link Windows takes for one is a reparse point where it was made.
    CreateSymbolicLinkW(link.c_str(), target.c_str(),
                        (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    if (folder) {
        std::filesystem::create_directory_symlink(target, link);
    } else {
        std::filesystem::create_symlink(target, link);
    }
    return true;
#endif
}

} // namespace mmp::test
