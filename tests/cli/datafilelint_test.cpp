#include "cli/datafilelint.h"
#include "files/fileio.h"
#include "tests/support/testnames.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace mmp {
namespace {

using Kind = DataFileWarning::Kind;

} // namespace

void PrintTo(const DataFileWarning& warning, std::ostream* out)
{
    *out << "{line " << warning.line << ", kind " << static_cast<int>(warning.kind) << ", "
         << warning.a << ", " << warning.b << "}";
}

namespace {

// ":" count, address, type, data, checksum: a record as it should be.
std::string Record(std::uint8_t type, std::uint16_t address, const std::string& data = "")
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                    static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t byte : bytes) {
        sum += byte;
    }
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    for (const std::uint8_t byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

const std::string kData = Record(0, 0x0010, "0123456789abcdef");
const std::string kEnd = Record(1, 0);

// A sound file of `lines` lines: an address record, data, the end-of-file record.
std::string SoundFile(int lines, const std::string& ending = "\r\n")
{
    std::string text = Record(4, 0, std::string("\0\0", 2)) + ending;
    for (int i = 2; i < lines; ++i) {
        text += kData + ending;
    }
    return text + kEnd + ending;
}

// Feeds the bytes in pieces of `piece` bytes (0: all at once).
DataFileLint LintInPieces(const std::string& bytes, std::size_t piece)
{
    if (piece == 0) {
        return LintDataFileBytes(bytes);
    }
    DataFileLinter linter;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        linter.Feed(std::string_view(bytes).substr(at, piece));
    }
    return linter.Finish();
}

// ---- The verdict is the window's ---------------------------------------------------------

struct VerdictCase
{
    const char* name;
    std::string bytes;
};

class DataFileLintVerdictTest : public testing::TestWithParam<VerdictCase>
{
};

TEST_P(DataFileLintVerdictTest, IsCheckDataFilesInPiecesOfAnySize)
{
    const DataFileCheck window = CheckDataFile(GetParam().bytes);
    const DataFileLint whole = LintDataFileBytes(GetParam().bytes);
    EXPECT_EQ(whole.fault, window.fault);
    EXPECT_EQ(whole.line, window.line);
    if (window.ok()) {
        EXPECT_EQ(whole.recordCount(), window.records->size());
    }
    for (const std::size_t piece : {1, 2, 3, 5, 64}) {
        const DataFileLint pieces = LintInPieces(GetParam().bytes, piece);
        EXPECT_EQ(pieces.fault, whole.fault) << "pieces of " << piece;
        EXPECT_EQ(pieces.line, whole.line) << "pieces of " << piece;
        EXPECT_EQ(pieces.lineCount, whole.lineCount) << "pieces of " << piece;
        EXPECT_EQ(pieces.warnings, whole.warnings) << "pieces of " << piece;
    }
}

std::string Utf16(const std::string& ascii, bool bigEndian)
{
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
        bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DataFileLintVerdictTest,
    testing::Values(
        VerdictCase{"SixLines", SoundFile(6)},
        VerdictCase{"TenLinesLineFeedOnly", SoundFile(10, "\n")},
        VerdictCase{"SixLinesCarriageReturnOnly", SoundFile(6, "\r")},
        VerdictCase{"FiveLines", SoundFile(5)}, VerdictCase{"SevenLines", SoundFile(7)},
        VerdictCase{"EmptyFile", ""}, VerdictCase{"OneLineBreak", "\n"},
        VerdictCase{"NoFinalBreak", SoundFile(6).substr(0, SoundFile(6).size() - 2)},
        VerdictCase{"TwoFinalBreaksMakeAnEmptyLine", SoundFile(6) + "\r\n"},
        VerdictCase{"EmptyLineInside", kData + "\r\n\r\n" + SoundFile(6)},
        VerdictCase{"BlanksAndTabsAround", " \t" + SoundFile(6) + "\t "},
        VerdictCase{"BlankInsideRecord", SoundFile(5) + ":0000 0001FF\r\n"},
        VerdictCase{"CarriageReturnInsideALine", SoundFile(5) + ":0000\r0001FF\n"},
        VerdictCase{"NulBytesAround", std::string("\0", 1) + SoundFile(6)},
        VerdictCase{"NoColon", SoundFile(5) + "00000001FF\r\n"},
        VerdictCase{"JustAColon", ":\r\n" + SoundFile(5)},
        VerdictCase{"AnsiLetter", SoundFile(5) + ":00\xE4\r\n"},
        VerdictCase{"Utf8MarkAndLetter", "\xEF\xBB\xBF" + SoundFile(5) + ":00\xC3\xA4\r\n"},
        VerdictCase{"Utf8Mark", "\xEF\xBB\xBF" + SoundFile(6)},
        VerdictCase{"Utf16LittleEndian", Utf16(SoundFile(6), false)},
        VerdictCase{"Utf16BigEndianBadLine", Utf16(SoundFile(5) + ":0G\r\n", true)},
        VerdictCase{"InnerRecordTooLong",
                    SoundFile(3) + ":" + std::string(1020, '0') + "\r\n" + SoundFile(2)},
        VerdictCase{"InnerRecordJustFits",
                    SoundFile(3) + ":" + std::string(1019, '0') + "\r\n" + SoundFile(2)},
        VerdictCase{"FirstAndLastLinesTooLongAreNeverSent", ":" + std::string(2000, '0') + "\n" +
                                                                SoundFile(4) + ":" +
                                                                std::string(2000, '0')},
        VerdictCase{"BadLineBeforeTooLongRecord",
                    SoundFile(2) + ":" + std::string(1100, '0') + "\r\nbad\r\n" + SoundFile(2)}),
    test::RowName());

// ---- Warnings ----------------------------------------------------------------------------

struct WarningCase
{
    const char* name;
    std::string bytes;
    std::vector<DataFileWarning> warnings;
    DataFileFault fault = DataFileFault::None;
};

class DataFileLintWarningTest : public testing::TestWithParam<WarningCase>
{
};

TEST_P(DataFileLintWarningTest, NamesTheLineAndLeavesTheVerdictAlone)
{
    const DataFileLint lint = LintDataFileBytes(GetParam().bytes);
    EXPECT_EQ(lint.warnings, GetParam().warnings);
    EXPECT_EQ(lint.fault, GetParam().fault);
    EXPECT_EQ(lint.fault, CheckDataFile(GetParam().bytes).fault);
}

// Line 3 of a sound six-line file replaced.
std::string WithLine3(const std::string& line)
{
    return Record(4, 0, std::string("\0\0", 2)) + "\r\n" + kData + "\r\n" + line + "\r\n" + kData +
           "\r\n" + kData + "\r\n" + kEnd + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, DataFileLintWarningTest,
    testing::Values(
        WarningCase{"SoundFile", SoundFile(10), {}},
        WarningCase{"WrongChecksum", WithLine3(":0100000041BF"), {{3, Kind::Checksum, 0xBF, 0xBE}}},
        WarningCase{"LowerCaseChecksumRight", WithLine3(":01000000ab54"), {}},
        WarningCase{
            "ByteCountAboveTheData", WithLine3(":0200000041BD"), {{3, Kind::ByteCount, 2, 1}}},
        WarningCase{"OddDigits", WithLine3(":010000004"), {{3, Kind::OddDigits, 9, 0}}},
        WarningCase{"FewerThanFiveBytes", WithLine3(":00000001"), {{3, Kind::TooShort, 4, 0}}},
        WarningCase{"JustAColon", WithLine3(":"), {{3, Kind::TooShort, 0, 0}}},
        WarningCase{"UnknownRecordType", WithLine3(Record(6, 0)), {{3, Kind::UnknownType, 6, 0}}},
        WarningCase{"NoEndOfFileRecord",
                    WithLine3(kData).substr(0, WithLine3(kData).rfind(kEnd)) + kData,
                    {{6, Kind::NoEndOfFile, 0, 0}}},
        WarningCase{"EmptyFile", "", {{0, Kind::NoEndOfFile, 0, 0}}, DataFileFault::TooFewLines},
        WarningCase{"FirstLineLongerThanTheMeterTakes",
                    ":" + std::string(1020, '0') + "\r\n" + SoundFile(5),
                    {{1, Kind::LongerThanMeterTakes, 1021, 0}, {1, Kind::ByteCount, 0, 505}}},
        WarningCase{"WarningsOfARefusedFile",
                    SoundFile(4) + ":0100000041BF\r\n:00000001FF\r\nnot a record\r\n",
                    {{5, Kind::Checksum, 0xBF, 0xBE}},
                    DataFileFault::BadLine},
        WarningCase{"InnerRecordTooLongIsRefusedAndWarned",
                    WithLine3(":" + std::string(1020, '0')),
                    {{3, Kind::LongerThanMeterTakes, 1021, 0}, {3, Kind::ByteCount, 0, 505}},
                    DataFileFault::RecordTooLong}),
    test::RowName());

TEST(DataFileLintTest, WarningsSayWhatIsWrong)
{
    EXPECT_EQ(WarningText({3, Kind::Checksum, 0xBF, 0xBE}),
              "record checksum is 0xBF; its other bytes want 0xBE");
    EXPECT_EQ(WarningText({3, Kind::ByteCount, 2, 1}),
              "byte count 0x02 (2) does not match the 1 data bytes on the line");
    EXPECT_EQ(WarningText({3, Kind::UnknownType, 6, 0}), "unknown record type 0x06");
    EXPECT_EQ(WarningText({6, Kind::NoEndOfFile, 0, 0}), "no end-of-file record (type 01)");
    EXPECT_EQ(WarningText({1, Kind::LongerThanMeterTakes, 1021, 0}),
              "record of 1021 characters is longer than the meter takes (1020)");
}

TEST(DataFileLintTest, ReadsAFileLargerThanItsBufferAsItReadsTheBytes)
{
    std::string text = Record(4, 0, std::string("\0\0", 2)) + "\r\n";
    while (text.size() < (3u << 20)) {
        text += kData + "\r\n" + ":0100000041BF\n" + kData + "\r" + kData + "\r\n";
    }
    text += kData + "\r\n" + kEnd; // 4 n + 2 lines
    const auto path = std::filesystem::temp_directory_path() /
                      ("mmp-lint-" + std::to_string(::getpid()) + ".hex");
    std::ofstream(path, std::ios::binary) << text;
    const DataFileLint file = LintDataFile(path);
    std::filesystem::remove(path);
    const DataFileLint bytes = LintDataFileBytes(text);
    EXPECT_EQ(file.fault, bytes.fault);
    EXPECT_EQ(file.lineCount, bytes.lineCount);
    EXPECT_EQ(file.warnings, bytes.warnings);
    EXPECT_EQ(file.fault, CheckDataFile(text).fault);
    EXPECT_GT(file.warnings.size(), 10000u);
}

TEST(DataFileLintTest, AFileThatCannotBeReadThrows)
{
    EXPECT_THROW(LintDataFile(std::filesystem::path("/nonexistent/file.hex")), FileError);
}

} // namespace
} // namespace mmp
