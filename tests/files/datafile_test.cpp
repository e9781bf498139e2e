/*
 * Checks how a data file is split into lines, accepted or refused, and handed over as records.
 * CheckDataFile takes either the bytes themselves, as most tests do, or a path to a fixture file.
 * The first and last lines are checked for form but not handed over, so an accepted file of six
 * lines yields four records. The result carries a fault, the number of the bad line and, only on
 * success, the records.
 */
#include "files/datafile.h"
#include "files/fileio.h"
#include "files/strtoint.h"

#include "tests/support/testnames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mmp {
namespace {

const std::string kRecord = ":10000000214601360121470136007EFE09D2190140";

// Ends each line with the given ending, the last one too, so Lines(5) + kRecord makes six lines
// without a final break.
std::string Lines(int count, const std::string& ending = "\r\n")
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += kRecord + ending;
    }
    return text;
}

struct ShapeCase
{
    const char* name;
    std::string bytes;
    DataFileFault fault;
    // Two fewer than the lines of the file; not looked at when a fault is expected.
    std::size_t records; // when accepted
};

class DataFileShapeTest : public testing::TestWithParam<ShapeCase>
{
};

TEST_P(DataFileShapeTest, AcceptsOrRefuses)
{
    const DataFileCheck check = CheckDataFile(GetParam().bytes);
    EXPECT_EQ(check.fault, GetParam().fault);
    // The records must be present exactly when the check passed, so that a refused file cannot
    // hand over part of its content.
    EXPECT_EQ(check.records.has_value(), check.ok());
    if (check.ok()) {
        EXPECT_EQ(check.records->size(), GetParam().records);
    }
}

// Below six lines the file is too short; 7, 8 and 9 lines are refused while 6 and 10 pass. The
// case with an empty line inside has seven lines and still expects BadLine, so a malformed line is
// reported ahead of a wrong count.
INSTANTIATE_TEST_SUITE_P(
    Files, DataFileShapeTest,
    testing::Values(
        ShapeCase{"SixLines", Lines(6), DataFileFault::None, 4},
        ShapeCase{"TenLines", Lines(10), DataFileFault::None, 8},
        ShapeCase{"FiveLines", Lines(5), DataFileFault::TooFewLines, 0},
        ShapeCase{"TwoLines", Lines(2), DataFileFault::TooFewLines, 0},
        ShapeCase{"SevenLines", Lines(7), DataFileFault::WrongLineCount, 0},
        ShapeCase{"EightLines", Lines(8), DataFileFault::WrongLineCount, 0},
        ShapeCase{"NineLines", Lines(9), DataFileFault::WrongLineCount, 0},
        ShapeCase{"EmptyFile", "", DataFileFault::TooFewLines, 0},
        ShapeCase{"NoFinalBreak", Lines(5) + kRecord, DataFileFault::None, 4},
        ShapeCase{"EmptyLineInside", Lines(3) + "\r\n" + Lines(3), DataFileFault::BadLine, 0},
        ShapeCase{"LowerCaseDigits", Lines(5) + ":00000001ff\r\n", DataFileFault::None, 4},
        ShapeCase{"JustAColon", Lines(5) + ":\r\n", DataFileFault::None, 4},
        ShapeCase{"BlankInsideRecord", Lines(5) + ":0000 0001FF\r\n", DataFileFault::BadLine, 0},
        ShapeCase{"NoColon", Lines(5) + "00000001FF\r\n", DataFileFault::BadLine, 0},
        ShapeCase{"LetterG", Lines(5) + ":0G\r\n", DataFileFault::BadLine, 0},
        ShapeCase{"BlanksAroundPass", " \t" + kRecord + "  \r\n" + Lines(5), DataFileFault::None,
                  4},
        ShapeCase{"AnsiLetterInRecord", Lines(5) + ":00\xE4\r\n", DataFileFault::BadLine, 0}),
    test::RowName());

TEST(DataFileTest, HandsOverTheInnerLinesUntrimmed)
{
    // Six short lines with differing blanks. The outer two, :AA and :FF, must not appear among the
    // records, and the blanks round the inner ones must remain.
    const std::string text = ":AA\r\n  :01\t\r\n:02\r\n:03 \r\n:04\r\n:FF\r\n";
    const DataFileCheck check = CheckDataFile(text);
    ASSERT_TRUE(check.ok());
    ASSERT_EQ(check.records->size(), 4u);
    EXPECT_EQ((*check.records)[0], "  :01\t");
    EXPECT_EQ((*check.records)[1], ":02");
    EXPECT_EQ((*check.records)[2], ":03 ");
    EXPECT_EQ((*check.records)[3], ":04");
}

// A large file's records are found again from every 64th one: each must come back whole, past
// any mix of line ends.
TEST(DataFileTest, HandsOverEveryRecordOfALargeFileWithMixedLineEnds)
{
    // Each record begins with a blank, so the lone "\r" is not followed by "\n" and stays a line
    // end of its own.
    const std::string endings[] = {"\r\n", "\n", "\r", "\r\n"};
    std::vector<std::string> expected;
    std::string text = kRecord + "\n";
    for (int i = 0; i < 200; ++i) {
        // Blanks on either side stay: the records are handed over untrimmed.
        expected.push_back(" :" + std::to_string(1000 + i) + (i % 4 == 3 ? " \t" : ""));
        text += expected.back() + endings[i % 4];
    }
    text += ":00000001FF\r\n";
    const DataFileCheck check = CheckDataFile(text);
    ASSERT_TRUE(check.ok());
    ASSERT_EQ(check.records->size(), expected.size());
    // Reads from the last record to the first, so that a lookup which works only in forward order
    // would fail.
    for (std::size_t i = expected.size(); i-- > 0;) {
        EXPECT_EQ((*check.records)[i], expected[i]) << "record " << i;
    }
}

TEST(DataFileTest, ReportsTheFirstBadLine)
{
    // Two bad lines in a file whose count of six is right; only the first is reported, and line
    // numbers start at 1.
    const DataFileCheck check = CheckDataFile(Lines(2) + "x\r\n" + "y\r\n" + Lines(2));
    EXPECT_EQ(check.fault, DataFileFault::BadLine);
    EXPECT_EQ(check.line, 3u);
}

struct FixtureCase
{
    const char* name;
    const char* file;
    DataFileFault fault;
    std::size_t records;
    // Number of the refused line, counted from 1, or 0 when the file is accepted.
    std::size_t line;
};

class DataFileFixtureTest : public testing::TestWithParam<FixtureCase>
{
};

TEST_P(DataFileFixtureTest, ReadsTheFile)
{
    // Passing a path selects the overload that reads the file, so decoding of the fixture's
    // encoding is tested as well.
    const DataFileCheck check =
        CheckDataFile(std::filesystem::path(MMP_TEST_DATA) / GetParam().file);
    EXPECT_EQ(check.fault, GetParam().fault);
    EXPECT_EQ(check.line, GetParam().line);
    if (check.ok()) {
        ASSERT_EQ(check.records->size(), GetParam().records);
        EXPECT_EQ(Trim((*check.records)[0]).front(), ':')
            << "the mark must not reach the first record";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DataFileFixtureTest,
    testing::Values(FixtureCase{"Utf16LEWithMark", "six_lines_utf16le_bom.hex", DataFileFault::None, 4, 0},
                    FixtureCase{"Utf16BEWithMark", "six_lines_utf16be_bom.hex", DataFileFault::None, 4, 0},
                    FixtureCase{"CrOnlyLineEnds", "ten_lines_cr_only.hex", DataFileFault::None, 8, 0},
                    FixtureCase{"EmptyLastLine", "six_lines_empty_last_line.hex", DataFileFault::BadLine, 0, 7},
                    FixtureCase{"Record1020BytesFits", "record_1020_bytes.hex", DataFileFault::None, 4, 0},
                    FixtureCase{"Record1021BytesRefused", "record_1021_bytes.hex", DataFileFault::RecordTooLong, 0, 3}),
    test::RowName());

TEST(DataFileTest, TooLongFirstOrLastLineIsNotSentAndSoNotRefused)
{
    // 2001 characters are well over the 1020 that the fixtures show to be allowed, yet the length
    // limit applies only to lines handed over as records. With the four lines between them the
    // file has six.
    const std::string longLine = ":" + std::string(2000, '0');
    EXPECT_TRUE(CheckDataFile(longLine + "\r\n" + Lines(4) + longLine).ok());
}

TEST(DataFileTest, MissingFileThrowsFileError)
{
    EXPECT_THROW(CheckDataFile(std::filesystem::path(MMP_TEST_DATA) / "no-such-file.hex"),
                 FileError);
}

} // namespace
} // namespace mmp
