#include "fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace mmp {
namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string Reason(int error)
{
    return std::system_category().message(error);
}

std::filesystem::path TemporaryNameBeside(const std::filesystem::path& path)
{
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    std::filesystem::path name = path;
    name += suffix;
    return name;
}

} // namespace

std::string ReadFileBytes(const std::filesystem::path& path)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw FileError("Cannot open file \"" + path.string() + "\". " + Reason(errno));
    }
    // Read straight into the result: sized from the file, grown only if the file grows.
    std::string bytes;
    std::error_code ignored;
    const auto expected = std::filesystem::file_size(path, ignored);
    bytes.resize(ignored ? std::size_t{1} << 16 : static_cast<std::size_t>(expected) + 1);
    std::size_t used = 0;
    while (true) {
        used += std::fread(bytes.data() + used, 1, bytes.size() - used, file.get());
        if (used < bytes.size()) {
            break;
        }
        bytes.resize(bytes.size() * 2);
    }
    if (std::ferror(file.get())) {
        throw FileError("Cannot read file \"" + path.string() + "\". " + Reason(errno));
    }
    bytes.resize(used);
    return bytes;
}

void ReplaceFile(const std::filesystem::path& path, std::string_view bytes)
{
    const auto fail = [&path](int error) {
        return FileError("Cannot create file \"" + path.string() + "\". " + Reason(error));
    };
    std::filesystem::path temporary;
    FilePtr file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = TemporaryNameBeside(path);
        file.reset(std::fopen(temporary.c_str(), "wbx"));
        if (!file && errno != EEXIST) {
            throw fail(errno);
        }
    }
    if (!file) {
        throw fail(EEXIST);
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                   std::fflush(file.get()) == 0;
#if defined(__unix__) || defined(__APPLE__)
    // The new name must never point at a file whose blocks have not reached the disk yet.
    written = written && ::fsync(fileno(file.get())) == 0;
#endif
    int error = errno;
    if (std::fclose(file.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code renameError;
    if (written) {
        std::filesystem::rename(temporary, path, renameError);
        if (!renameError) {
            return;
        }
        error = renameError.value();
    }
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw fail(error);
}

} // namespace mmp
