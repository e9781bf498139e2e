#pragma once
// Whole-file reads and replacing writes. Failures are FileErrors, whose message the window's
// exception box shows as it stands.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mmp {

class FileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string ReadFileBytes(const std::filesystem::path& path);

// Writes the bytes to a new file beside the target and renames it over the target once it is
// complete, so that a failure leaves the old file as it was.
void ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

} // namespace mmp
