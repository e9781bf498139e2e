#include "privatefolder.h"

#include "historyplatform.h"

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

// Creates the folder and any missing parent, each the user's alone, whatever the mode of those
// that exist.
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
        if (std::string failed = MakeUserFolder(*each); !failed.empty()) {
            return failed;
        }
    }
    return {};
}

} // namespace

std::filesystem::path HistoryDataFolder()
{
    return UserDataHome() / "moisture-meter-programmer";
}

std::string CreatePrivateFolders(const std::filesystem::path& folder)
{
    const std::vector<std::filesystem::path> own = OwnFolders(folder);
    // Above the data folder (or all of it, outside): the user's places, taken as they are.
    if (std::string failed = CreateMissing(own.empty() ? folder : own.front().parent_path());
        !failed.empty()) {
        return failed;
    }
    // The program's own, outermost first, each examined before anything is made in it. Making
    // a folder never follows a link in the last place: one planted there counts as there
    // already, and is refused below.
    for (const std::filesystem::path& each : own) {
        if (std::string failed = MakeUserFolder(each); !failed.empty()) {
            return failed;
        }
        if (std::string refused = FolderRefusal(each); !refused.empty()) {
            return refused;
        }
    }
    return {};
}

std::string CheckPrivateFolders(const std::filesystem::path& folder)
{
    for (const std::filesystem::path& each : OwnFolders(folder)) {
        if (std::string refused = FolderRefusal(each); !refused.empty()) {
            return refused;
        }
    }
    return {};
}

} // namespace mmp
