#pragma once
// A folder of its owner's own under the system's temporary folder, removed with everything in
// it when the owner goes. path() is empty when none could be made.

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace mmp::test {

class TemporaryFolder
{
public:
    // prefix: the start of the folder's name, "mmp-test" for /tmp/mmp-test-Xe3kQ1.
    explicit TemporaryFolder(const std::string& prefix = "mmp-test")
    {
        std::string folder =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(folder.data())) {
            m_path = folder;
        }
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

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace mmp::test
