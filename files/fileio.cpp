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
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace mmp {
namespace {

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// errno values: their texts are the C library's on every platform.
std::string Reason(int error)
{
    return std::generic_category().message(error);
}

// Windows opens files by their UTF-16 names: a narrow name would go through the ANSI code page
// and lose every character outside it.
std::FILE* OpenForReading(const std::filesystem::path& path)
{
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// Fails with EEXIST when the file is there already.
std::FILE* CreateNew(const std::filesystem::path& path)
{
#ifdef _WIN32
    // The C library of Windows ignores fopen's "x": the exclusive create is _O_EXCL's.
    const int fd =
        ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr) {
        ::_close(fd);
    }
    return file;
#else
    return std::fopen(path.c_str(), "wbx");
#endif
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

std::string PathText(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::filesystem::path PathFromUtf8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ReadFileBytes(const std::filesystem::path& path)
{
    FilePtr file(OpenForReading(path));
    if (!file) {
        throw FileError("Cannot open file \"" + PathText(path) + "\". " + Reason(errno));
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
        throw FileError("Cannot read file \"" + PathText(path) + "\". " + Reason(errno));
    }
    bytes.resize(used);
    return bytes;
}

void ReadFileInPieces(const std::filesystem::path& path, std::size_t pieceSize,
                      const std::function<void(std::string_view)>& take)
{
    FilePtr file(OpenForReading(path));
    if (!file) {
        throw FileError("Cannot open file \"" + PathText(path) + "\". " + Reason(errno));
    }
    // Unbuffered: each piece is read straight into the one buffer.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const auto buffer = std::make_unique_for_overwrite<char[]>(pieceSize);
    while (true) {
        const std::size_t count = std::fread(buffer.get(), 1, pieceSize, file.get());
        if (count > 0) {
            take(std::string_view(buffer.get(), count));
        }
        if (count < pieceSize) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        throw FileError("Cannot read file \"" + PathText(path) + "\". " + Reason(errno));
    }
}

void ReplaceFile(const std::filesystem::path& path, std::string_view bytes)
{
    const auto fail = [&path](const std::string& reason) {
        return FileError("Cannot create file \"" + PathText(path) + "\". " + reason);
    };
    std::filesystem::path temporary;
    FilePtr file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = TemporaryNameBeside(path);
        file.reset(CreateNew(temporary));
        if (!file && errno != EEXIST) {
            throw fail(Reason(errno));
        }
    }
    if (!file) {
        throw fail(Reason(EEXIST));
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                   std::fflush(file.get()) == 0;
#if defined(__unix__) || defined(__APPLE__)
    // The new name must never point at a file whose blocks have not reached the disk yet.
    written = written && ::fsync(fileno(file.get())) == 0;
#elif defined(_WIN32)
    written = written && ::_commit(::_fileno(file.get())) == 0;
#endif
    std::string reason = Reason(errno);
    if (std::fclose(file.release()) != 0 && written) {
        written = false;
        reason = Reason(errno);
    }
    std::error_code renameError;
    if (written) {
        std::filesystem::rename(temporary, path, renameError);
        if (!renameError) {
            return;
        }
        reason = renameError.message();
    }
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw fail(reason);
}

} // namespace mmp
