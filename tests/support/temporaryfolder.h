#pragma once
// A folder of its owner's own under the system's temporary folder, removed with everything in
// it when the owner goes. path() is empty when none could be made.

#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif

namespace mmp::test {

class TemporaryFolder
{
public:
    // prefix: the start of the folder's name, "mmp-test" for /tmp/mmp-test-Xe3kQ1.
    explicit TemporaryFolder(const std::string& prefix = "mmp-test")
    {
#ifdef _WIN32
        // Windows has no mkdtemp: a random name, made only when it is free.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const std::filesystem::path folder =
                std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(random()) + std::to_string(random() % 1000));
            std::error_code error;
            if (std::filesystem::create_directory(folder, error)) {
                m_path = folder;
            }
        }
#else
        std::string folder =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(folder.data())) {
            m_path = folder;
        }
#endif
    }
    ~TemporaryFolder()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const
    {
        return m_path;
    }

private:
    std::filesystem::path m_path;
};

} // namespace mmp::test
