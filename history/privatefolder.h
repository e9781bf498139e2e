#pragma once

#include <filesystem>
#include <string>

namespace mmp {

// Creates the folder and any missing parent, each readable by the user alone (0700): the
// history names operators and meters. Folders that exist keep their mode. Returns an empty
// string, or why it could not.
std::string CreatePrivateFolders(const std::filesystem::path& folder);

} // namespace mmp
