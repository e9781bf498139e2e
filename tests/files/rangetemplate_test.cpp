/*
 * Pins down the text form of a template grid and what happens when it is read, saved or refused.
 * DefaultGrid builds a known grid; the tests alter a cell or two, pass it through
 * FormatRangeTemplate and ParseRangeTemplate in memory, or through SaveRangeTemplate and
 * LoadRangeTemplate on disk, and compare bytes or cells. The disk tests that save do so in a
 * TempDir, where they can also count the entries to see that no second file is left behind.
 */
#include "files/fileio.h"
#include "files/rangetemplate.h"
#include "files/strtoint.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace mmp {
namespace {

namespace fs = std::filesystem;

// The grid as the program starts it: headings 0, 20, ... and entry k holding k + 1.
RangeTemplate DefaultGrid(int selectedIndex)
{
    RangeTemplate tpl;
    tpl.selectedIndex = selectedIndex;
    // Rows and data columns count from 1, and column 0 holds the heading. Entry k lies at row k /
    // 20 + 1, column k % 20 + 1: entry 42 is at row 3, column 3 and holds 2 * 20 + 3 = 43.
    for (int row = 1; row <= kTemplateRows; ++row) {
        tpl.cell(0, row) = std::to_string((row - 1) * 20);
        for (int column = 1; column < kTemplateColumns; ++column) {
            tpl.cell(column, row) = std::to_string((row - 1) * 20 + column);
        }
    }
    return tpl;
}

// Root, and everyone on Windows (a folder's read-only attribute does not stop new files in it).
bool WritesIntoReadOnlyFolders()
{
#ifdef _WIN32
    return true;
#else
    // The effective user counts, since its rights decide whether a file can be created.
    return ::geteuid() == 0;
#endif
}

// The folder is named after the running test and the run's seed, emptied before the test and
// removed after it, so a test can count on finding just its own files there.
class TempDir : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-'); // a row of a parameterised test
        m_dir = fs::temp_directory_path() /
                ("mmp-" + name + "-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        // The same test with the same seed gets the same path, so whatever an aborted run left
        // there has to go first.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // FailedSaveKeepsTheOldFile takes the owner's write permission away; until it is back, the
        // files in the folder cannot be removed.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
};

TEST(RangeTemplateTest, WritesTheExactBytes)
{
    RangeTemplate tpl = DefaultGrid(4);
    tpl.cell(5, 1) = ""; // empty and invalid texts go out as they stand
    tpl.cell(6, 1) = "x7";
    const std::string bytes = FormatRangeTemplate(tpl);
    // After the three-byte mark comes the selected index, then row 1 cell by cell: heading 0,
    // entries 1 to 4, the emptied cell as a bare line end, x7 and 7. The literal is split after
    // the mark because the hex escape would take the 4 as a further digit.
    ASSERT_TRUE(bytes.starts_with("\xEF\xBB\xBF"
                                  "4\r\n0\r\n1\r\n2\r\n3\r\n4\r\n\r\nx7\r\n7\r\n"));
    EXPECT_TRUE(bytes.ends_with("\r\n179\r\n180\r\n"));
    const auto lines = std::count(bytes.begin(), bytes.end(), '\n');
    // One line for the index plus 9 rows of 21 cells: 1 + 189 = 190, the last line being ended by
    // a break too.
    EXPECT_EQ(lines, 190);
    // Row 2 starts on line 23 with its heading.
    std::size_t pos = 3;
    // Starts behind the mark and steps over 22 line ends: the index line and the 21 cells of row
    // 1.
    for (int line = 1; line < 23; ++line) {
        pos = bytes.find("\r\n", pos) + 2;
    }
    EXPECT_EQ(bytes.substr(pos, 4), "20\r\n");
}

TEST(RangeTemplateTest, NoSelectionIsMinusOne)
{
    EXPECT_TRUE(FormatRangeTemplate(DefaultGrid(-1)).starts_with("\xEF\xBB\xBF-1\r\n"));
}

TEST(RangeTemplateTest, ReadsBackWhatItWrote)
{
    RangeTemplate tpl = DefaultGrid(179);
    tpl.cell(0, 2) = "A";
    // The trailing blank in the last cell has to survive, so cell texts are not trimmed on the way
    // out or in.
    tpl.cell(20, 9) = "\xC3\xA4 ";
    const RangeTemplate back = ParseRangeTemplate(FormatRangeTemplate(tpl));
    EXPECT_EQ(back.selectedIndex, 179);
    EXPECT_EQ(back.cells, tpl.cells);
}

struct FirstLineCase
{
    const char* name;
    std::string firstLine;
    int index;
};

class FirstLineTest : public testing::TestWithParam<FirstLineCase>
{
};

TEST_P(FirstLineTest, Converts)
{
    std::string bytes = FormatRangeTemplate(DefaultGrid(0));
    // Index 0 is written as a single digit, so replacing one character behind the three-byte mark
    // swaps the whole text of the first line and leaves its line end in place.
    bytes.replace(3, 1, GetParam().firstLine);
    EXPECT_EQ(ParseRangeTemplate(bytes).selectedIndex, GetParam().index);
}

// The window decides what an index outside 0..179 selects; the reader passes it on.
INSTANTIATE_TEST_SUITE_P(Lines, FirstLineTest,
                         testing::Values(FirstLineCase{"Last", "179", 179},
                                         FirstLineCase{"OnePast", "180", 180},
                                         FirstLineCase{"Negative", "-5", -5},
                                         FirstLineCase{"LeadingBlank", " 4", 4}),
                         test::RowName());

class BadFirstLineTest : public testing::TestWithParam<std::pair<const char*, std::string>>
{
};

TEST_P(BadFirstLineTest, StopsWithTheConversionError)
{
    try {
        ParseRangeTemplate(GetParam().second);
        FAIL();
    } catch (const ConversionError& error) {
        // The offending text stands in front of these words; comparing only the end lets one check
        // serve rows whose texts differ.
        EXPECT_TRUE(std::string(error.what()).ends_with("'' is not a valid integer value"));
    }
}

// A blank after the number is an error although one before it is accepted (LeadingBlank above). An
// empty file counts as an empty first line, so it fails the same way instead of giving an empty
// grid.
INSTANTIATE_TEST_SUITE_P(Files, BadFirstLineTest,
                         testing::Values(std::pair{"TrailingBlank", std::string("\xEF\xBB\xBF"
                                                                                "4 \r\n0\r\n")},
                                         std::pair{"Letters", std::string("abc\r\n")},
                                         std::pair{"EmptyFirstLine", std::string("\r\n1\r\n")},
                                         std::pair{"EmptyFile", std::string()}),
                         test::RowName());

TEST(RangeTemplateTest, MissingLinesReadAsEmptyAndExtraLinesAreIgnored)
{
    const RangeTemplate onlyFirst = ParseRangeTemplate("12\r\n");
    EXPECT_EQ(onlyFirst.selectedIndex, 12);
    for (const std::string& cell : onlyFirst.cells) {
        EXPECT_EQ(cell, "");
    }
    // The grid takes 190 lines; the two added behind them must not shift or overwrite a cell.
    const RangeTemplate longer =
        ParseRangeTemplate(FormatRangeTemplate(DefaultGrid(3)) + "extra\r\nmore\r\n");
    EXPECT_EQ(longer.cells, DefaultGrid(3).cells);
}

struct TemplateFixture
{
    const char* name;
    const char* file;
};

class RangeTemplateFixtureTest : public testing::TestWithParam<TemplateFixture>
{
};

TEST_P(RangeTemplateFixtureTest, LoadsLikeTheSavedFile)
{
    // Both files must load as DefaultGrid(4) whatever their encoding and line ends, so loading
    // accepts more forms than the one FormatRangeTemplate writes.
    const RangeTemplate tpl = LoadRangeTemplate(fs::path(MMP_TEST_DATA) / GetParam().file);
    EXPECT_EQ(tpl.selectedIndex, 4);
    EXPECT_EQ(tpl.cells, DefaultGrid(4).cells);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RangeTemplateFixtureTest,
                         testing::Values(TemplateFixture{"Utf16BigEndianLf",
                                                         "template_utf16be_lf.dlx"},
                                         TemplateFixture{"Utf8CrOnly", "template_cr_only.dlx"}),
                         test::RowName());

struct UnwritableCellCase
{
    const char* name;
    int column;
    int row;
    std::string text;
    std::string message;
};

class UnwritableCellTest : public TempDir, public testing::WithParamInterface<UnwritableCellCase>
{
};

// A text holding a line break would come back as two lines, shifting every later cell.
TEST_P(UnwritableCellTest, SaveIsRefusedAndTheOldFileStays)
{
    const fs::path file = m_dir / "t.dlx";
    const std::string old = FormatRangeTemplate(DefaultGrid(7));
    // The stream is a temporary, so the file is closed and its bytes are written by the end of
    // this statement, before the save starts.
    std::ofstream(file, std::ios::binary) << old;
    RangeTemplate tpl = DefaultGrid(3);
    tpl.cell(GetParam().column, GetParam().row) = GetParam().text;
    try {
        SaveRangeTemplate(file, tpl);
        FAIL() << "saved";
    } catch (const UnwritableCellError& error) {
        EXPECT_EQ(error.column(), GetParam().column);
        EXPECT_EQ(error.row(), GetParam().row);
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    // The refusal must leave the target as it was, with the bytes of DefaultGrid(7), and the
    // folder's single entry shows that no temporary file stayed behind.
    EXPECT_EQ(ReadFileBytes(file), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

// Messages count entries from 0, as (row - 1) * 20 + column - 1: column 3, row 3 gives 42, and
// column 20, row 9 gives 179. A heading is named by its row instead. A lone LF, a lone CR and the
// pair CR LF are each refused.
INSTANTIATE_TEST_SUITE_P(
    Cells, UnwritableCellTest,
    testing::Values(UnwritableCellCase{"LineFeedInAnEntry", 3, 3, "12\n34",
                                       "Cannot save the template: the text of range entry 42 "
                                       "holds a line break, and the file would not load back "
                                       "as written."},
                    UnwritableCellCase{"CarriageReturnInTheLastEntry", 20, 9, "7\r",
                                       "Cannot save the template: the text of range entry 179 "
                                       "holds a line break, and the file would not load back "
                                       "as written."},
                    UnwritableCellCase{"BreakInARowHeading", 0, 2, "\r\n",
                                       "Cannot save the template: the heading of row 2 holds a "
                                       "line break, and the file would not load back as "
                                       "written."}),
    test::RowName());

TEST(RangeTemplateTest, EveryOtherTextLoadsBackAsWritten)
{
    RangeTemplate tpl = DefaultGrid(5);
    // The explicit length keeps the text from ending at the zero byte, and the split literal keeps
    // \0 and 2 from being read as one octal escape.
    tpl.cell(1, 1) = std::string("4\0"
                                 "2",
                                 3); // a zero byte is no line break
    // Vertical tab and form feed are among these; some readers take them for line ends, this one
    // must not.
    tpl.cell(2, 1) = "\t \x0B\x0C\x1B";
    tpl.cell(3, 1) = "\xE2\x80\xA8"; // U+2028 LINE SEPARATOR: not a break for the reader
    tpl.cell(4, 1) = std::string(100000, '7');
    EXPECT_EQ(ParseRangeTemplate(FormatRangeTemplate(tpl)).cells, tpl.cells);
}

using RangeTemplateFileTest = TempDir;

TEST_F(RangeTemplateFileTest, SaveReplacesALongerFileCompletely)
{
    const fs::path file = m_dir / "t.dlx";
    // DefaultGrid(2) takes 837 bytes, so writing over these 10000 without cutting the file would
    // leave x's at its end.
    std::ofstream(file) << std::string(10000, 'x');
    SaveRangeTemplate(file, DefaultGrid(2));
    EXPECT_EQ(ReadFileBytes(file), FormatRangeTemplate(DefaultGrid(2)));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1)
        << "no temporary file may be left behind";
    EXPECT_EQ(LoadRangeTemplate(file).cells, DefaultGrid(2).cells);
}

TEST_F(RangeTemplateFileTest, FailedSaveKeepsTheOldFile)
{
    if (WritesIntoReadOnlyFolders()) {
        // A folder in place of the target still fails.
        const fs::path target = m_dir / "folder.dlx";
        fs::create_directory(target);
        // The file inside shows whether the failed save removed or emptied the folder.
        std::ofstream(target / "keep") << "old";
        EXPECT_THROW(SaveRangeTemplate(target, DefaultGrid(1)), FileError);
        EXPECT_EQ(ReadFileBytes(target / "keep"), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
        return;
    }
    const fs::path file = m_dir / "t.dlx";
    std::ofstream(file) << "old template";
    // New files can no longer be made in the folder, though the old file itself stays writable: a
    // save that wrote straight into it would succeed here and fail the test.
    fs::permissions(m_dir, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_THROW(SaveRangeTemplate(file, DefaultGrid(1)), FileError);
    EXPECT_EQ(ReadFileBytes(file), "old template");
}

TEST_F(RangeTemplateFileTest, SaveIntoMissingFolderNamesTheFile)
{
    const fs::path file = m_dir / "missing" / "t.dlx";
    try {
        SaveRangeTemplate(file, DefaultGrid(1));
        FAIL();
    } catch (const FileError& error) {
        // With start position 0, rfind can match only at the beginning, so this checks the prefix
        // and leaves open what follows the file's name.
        EXPECT_EQ(
            std::string(error.what()).rfind("Cannot create file \"" + file.string() + "\".", 0), 0u)
            << error.what();
    }
}

} // namespace
} // namespace mmp
