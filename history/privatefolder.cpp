/*
 * Creates a folder with its missing parents, outermost first and with access for the owner only,
 * and returns an empty text or the reason for a failure.
 */
#include "privatefolder.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace mmp {

std::string CreatePrivateFolders(const std::filesystem::path& folder)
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
        // EEXIST is no failure: another program may have made the folder since the check above.
        if (::mkdir(each->c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create the folder " + each->string() + ": " + std::strerror(errno);
        }
    }
    return {};
}

} // namespace mmp
