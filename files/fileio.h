#pragma once
// Whole-file reads and replacing writes. Failures are FileErrors, whose message the window's
// exception box shows as it stands.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mmp {

class FileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A path as UTF-8 text, for messages. (path::string() gives the ANSI code page on Windows and
// fails on a name it cannot hold.)
std::string PathText(const std::filesystem::path& path);
// The path that UTF-8 text names, whatever the system's own code page is.
std::filesystem::path PathFromUtf8(std::string_view text);

std::string ReadFileBytes(const std::filesystem::path& path);

// Reads the file a piece of at most pieceSize bytes at a time into one buffer and hands each
// piece to take, in order: the file is never held whole. Fails as ReadFileBytes does.
void ReadFileInPieces(const std::filesystem::path& path, std::size_t pieceSize,
                      const std::function<void(std::string_view)>& take);

// Writes the bytes to a new file beside the target and renames it over the target once it is
// complete, so that a failure leaves the old file as it was.
void ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

} // namespace mmp
