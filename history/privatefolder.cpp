#include "privatefolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mmp {
namespace {

std::filesystem::path Absolute(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error) {
        return {};
    }
    // "/a/b/" is the folder "/a/b".
    return absolute.has_filename() ? absolute : absolute.parent_path();
}

// The data folder and each folder below it on the way to folder, outermost first; none when
// folder lies outside the data folder.
std::vector<std::filesystem::path> OwnFolders(const std::filesystem::path& folder)
{
    const std::filesystem::path data = Absolute(HistoryDataFolder());
    const std::filesystem::path target = Absolute(folder);
    if (data.empty() || target.empty()) {
        return {};
    }
    const std::filesystem::path below = target.lexically_relative(data);
    if (below.empty() || *below.begin() == "..") {
        return {};
    }
    std::vector<std::filesystem::path> own{data};
    for (const std::filesystem::path& part : below) {
        if (part != ".") {
            own.push_back(own.back() / part);
        }
    }
    return own;
}

// Why the folder, when it exists, is no place for the history: lstat, so that a link is
// seen as the link and never followed.
std::string Refusal(const std::filesystem::path& folder)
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

// Creates the folder and any missing parent, each 0700, whatever the mode of those that exist.
std::string CreateMissing(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path each = folder;
         !each.empty() && !std::filesystem::exists(each, error); each = each.parent_path()) {
        missing.push_back(each);
        if (each == each.parent_path()) {
            break;
        }
    }
    for (auto each = missing.rbegin(); each != missing.rend(); ++each) {
        if (::mkdir(each->c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create the folder " + each->string() + ": " + std::strerror(errno);
        }
    }
    return {};
}

} // namespace

std::filesystem::path HistoryDataFolder()
{
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home;
        if (const char* set = std::getenv("HOME"); set && set[0]) {
            home = set;
        } else {
            // getpwuid_r: the window and its recorder may ask at once.
            passwd entry{};
            passwd* found = nullptr;
            std::vector<char> buffer(16384);
            home =
                ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
                    ? found->pw_dir
                    : "/";
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "moisture-meter-programmer";
}

std::string CreatePrivateFolders(const std::filesystem::path& folder)
{
    const std::vector<std::filesystem::path> own = OwnFolders(folder);
    // Above the data folder (or all of it, outside): the user's places, taken as they are.
    if (std::string failed = CreateMissing(own.empty() ? folder : own.front().parent_path());
        !failed.empty()) {
        return failed;
    }
    // The program's own, outermost first, each examined before anything is made in it. mkdir
    // never follows a link in the last place: one planted there fails it with EEXIST and is
    // refused below.
    for (const std::filesystem::path& each : own) {
        if (::mkdir(each.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create the folder " + each.string() + ": " + std::strerror(errno);
        }
        if (std::string refused = Refusal(each); !refused.empty()) {
            return refused;
        }
    }
    return {};
}

std::string CheckPrivateFolders(const std::filesystem::path& folder)
{
    for (const std::filesystem::path& each : OwnFolders(folder)) {
        if (std::string refused = Refusal(each); !refused.empty()) {
            return refused;
        }
    }
    return {};
}

} // namespace mmp
