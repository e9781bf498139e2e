/*
 * Checks writing, replacing and reading files whose names go beyond ASCII, and the message for a
 * file that cannot be opened. The name tests each work in a temporary folder of their own, made
 * before and removed after the test, while the message test only names a file there.
 */
#include "files/fileio.h"
#include "tests/support/testnames.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace mmp {
namespace {

namespace fs = std::filesystem;

struct NameCase
{
    const char* name;
    const char8_t* fileName;
};

class FileNameTest : public testing::TestWithParam<NameCase>
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                (std::string("mmp-fileio-") + GetParam().name + "-" +
                 std::to_string(testing::UnitTest::GetInstance()->random_seed()));
        // The seed in the folder name can repeat from run to run, so files left by an earlier run
        // are cleared; they would upset the directory listing below.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code does not throw for a file system error, so failed
        // cleaning up does not fail the test.
        fs::remove_all(m_dir, ignored);
    }

    fs::path m_dir;
};

// Names outside the ANSI code page too: Windows must be given them as UTF-16.
TEST_P(FileNameTest, WritesAndReadsTheFileOfThatName)
{
    const fs::path file = m_dir / fs::path(GetParam().fileName);
    ReplaceFile(file, "first");
    // The second call meets an existing file and must replace its content. The listing afterwards
    // shows that no other file is left in the folder.
    ReplaceFile(file, "second");
    EXPECT_EQ(ReadFileBytes(file), "second");
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<fs::path>{fs::path(GetParam().fileName)});
}

INSTANTIATE_TEST_SUITE_P(Names, FileNameTest,
                         testing::Values(NameCase{"Ascii", u8"defaults.dlx"},
                                         NameCase{"Windows1252", u8"Pr\u00FCfger\u00E4t.dlx"},
                                         NameCase{"Greek", u8"\u03A9-Messger\u00E4t.dlx"},
                                         NameCase{"Chinese", u8"\u6E7F\u5EA6.hex"}),
                         test::RowName());

// Messages name files in UTF-8 whatever the system's code page, and UTF-8 text names the file.
TEST(FileErrorTest, MissingFileIsNamedInTheMessage)
{
    const fs::path folder = fs::temp_directory_path();
    // The bytes CE A9 are the UTF-8 form of U+03A9, so both ways of building the path must agree.
    const fs::path file = PathFromUtf8(PathText(folder) + "/mmp-missing-\xCE\xA9.hex");
    EXPECT_EQ(file, folder / fs::path(u8"mmp-missing-\u03A9.hex"));
    try {
        ReadFileBytes(file);
        // Reached only if nothing was thrown.
        FAIL();
    } catch (const FileError& error) {
        const std::string expected =
            "Cannot open file \"" + PathText(folder) + "/mmp-missing-\xCE\xA9.hex\". ";
        EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
        EXPECT_GT(std::string(error.what()).size(), expected.size()) << "a reason follows";
    }
}

} // namespace
} // namespace mmp
