// dlmx history's forms of a list of events: the time in ISO 8601 UTC, the JSON objects with
// what applies to each kind, one per line, CSV as RFC 4180 has it, and a table of fixed columns
// that keeps every line within 80 columns whatever the names hold.

#include "cli/historylisting.h"
#include "tests/support/testnames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mmp {
namespace {

using namespace std::chrono;

// The parameter named year hides the chrono type, which is why the body spells out
// std::chrono::year. sys_days counts from the UTC calendar date, so no local time zone enters the
// expected texts.
HistoryTime At(int year, unsigned month, unsigned day, hours h, minutes m, seconds s,
               microseconds us = {})
{
    return sys_days(std::chrono::year(year) / month / day) + h + m + s + us;
}

// Three events in a fixed order that the tests index: [0] a read, [1] a refused write, [2] a
// partial upload. Changing a field here changes the expected JSON, CSV and table texts below.
std::vector<HistoryEvent> Events()
{
    HistoryEvent read;
    read.id = 1;
    read.time = At(2026, 12, 14, 21h, 3min, 7s);
    read.kind = HistoryKind::Read;
    read.address = "5C:F3:70:01:02:03";
    read.serial = 48879;
    read.station = "bench-1";
    read.operatorName = "anna";
    read.record = ParamWireBytes{};

    // The copy keeps the read's address, serial, station and record; only what differs is set
    // after it.
    HistoryEvent write = read;
    write.id = 2;
    write.time = At(2026, 12, 14, 21h, 3min, 9s, 250us);
    write.kind = HistoryKind::Write;
    write.before = ParamWireBytes{};
    write.acknowledged = false;
    write.outcome = "Meter refused the record (0x15)";
    write.operatorName = "Jürgen";

    HistoryEvent upload = read;
    upload.id = 10;
    upload.time = At(2027, 1, 2, 0h, 0min, 0s);
    upload.kind = HistoryKind::Upload;
    // The upload starts as a copy of the read, so the serial and record must be cleared by hand.
    // The missing serial shows as null in JSON and as an empty CSV field.
    upload.serial.reset();
    upload.record.reset();
    // The comma and quotes here and the line break in the file name are what make CSV quoting
    // necessary.
    upload.station = "bench, \"east\"";
    upload.file = "/data/line\nbreak.hex";
    upload.fileSha256 = std::string(64, 'a');
    upload.recordsSent = 3;
    upload.recordCount = 4;
    upload.acknowledged = false;
    return {read, write, upload};
}

TEST(HistoryListingTest, TimeIsIso8601UtcToTheMicrosecond)
{
    // A whole second still prints six decimals, so every time has the same length.
    EXPECT_EQ(HistoryTimeText(At(2026, 12, 14, 21h, 3min, 7s)), "2026-12-14T21:03:07.000000Z");
    // A leap day, and a fraction one microsecond short of the next minute that must not round up.
    EXPECT_EQ(HistoryTimeText(At(2000, 2, 29, 0h, 0min, 59s, 999999us)),
              "2000-02-29T00:00:59.999999Z");
}

TEST(HistoryListingTest, JsonHasTheCommonKeysAndWhatAppliesToEachKind)
{
    const std::string text = HistoryToText(Events(), HistoryFormat::Json);
    const nlohmann::json json = nlohmann::json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    // Comparing the whole object also proves that a read has no acknowledged or outcome key. Key
    // order is not compared here; the text checks below cover it.
    EXPECT_EQ(json[0], nlohmann::json::parse(R"({"id": 1, "time": "2026-12-14T21:03:07.000000Z",
        "kind": "read", "address": "5C:F3:70:01:02:03", "serial": 48879, "station": "bench-1",
        "operator": "anna"})"));
    EXPECT_EQ(json[1].at("acknowledged"), false);
    EXPECT_EQ(json[1].at("outcome"), "Meter refused the record (0x15)");
    EXPECT_EQ(json[1].at("operator"), "Jürgen");
    EXPECT_FALSE(json[1].contains("file"));
    EXPECT_EQ(json[2].at("serial"), nullptr);
    EXPECT_EQ(json[2].at("file"), "/data/line\nbreak.hex");
    EXPECT_EQ(json[2].at("sha256"), std::string(64, 'a'));
    EXPECT_EQ(json[2].at("records"), 3);
    EXPECT_EQ(json[2].at("recordCount"), 4);
    // One object per line, between the array's brackets on lines of their own.
    EXPECT_TRUE(text.starts_with("[\n  {\"id\":1,\"time\":")) << text;
    EXPECT_NE(text.find("\"operator\":\"anna\"},\n  {\"id\":2,"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\"recordCount\":4}\n]\n")) << text;
    // Five line ends: one after "[", one after each of three objects and one after "]". The line
    // break in the upload's file name is escaped and adds none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_EQ(HistoryToText({}, HistoryFormat::Json), "[\n]\n");

    // Strings escaped as JSON has them; a byte that is not UTF-8 is U+FFFD.
    HistoryEvent awkward = Events()[1];
    // Holds a quote, a backslash, two control characters, the lone byte FF and a valid two-byte
    // "ä". Only FF is replaced, by EF BF BD; the rest survives the round trip.
    awkward.station = "a\"b\\c\x01\t\xFF\xC3\xA4";
    EXPECT_EQ(nlohmann::json::parse(HistoryToText({awkward}, HistoryFormat::Json))[0].at("station"),
              "a\"b\\c\x01\t\xEF\xBF\xBD\xC3\xA4");
    EXPECT_TRUE(nlohmann::json::parse(HistoryToText({}, HistoryFormat::Json)).empty());
}

TEST(HistoryListingTest, CsvQuotesCommasQuotesAndLineBreaksOnly)
{
    // Each row has 13 fields, so the read ends in six commas for the six that do not apply to it.
    // Quotes inside a quoted field are doubled, the line break stays raw within its quotes, and
    // rows end in CRLF.
    EXPECT_EQ(HistoryToText(Events(), HistoryFormat::Csv),
              "id,time,kind,address,serial,station,operator,acknowledged,outcome,file,sha256,"
              "records,recordCount\r\n"
              "1,2026-12-14T21:03:07.000000Z,read,5C:F3:70:01:02:03,48879,bench-1,anna,,,,,,\r\n"
              "2,2026-12-14T21:03:09.000250Z,write,5C:F3:70:01:02:03,48879,bench-1,Jürgen,false,"
              "Meter refused the record (0x15),,,,\r\n"
              "10,2027-01-02T00:00:00.000000Z,upload,5C:F3:70:01:02:03,,\"bench, \"\"east\"\"\","
              "anna,false,,\"/data/line\nbreak.hex\"," +
                  std::string(64, 'a') + ",3,4\r\n");
}

TEST(HistoryListingTest, TableHasFixedColumnsTheTimeToTheMinuteAndTheFilesName)
{
    // The columns before DETAIL take 8 + 18 + 8 + 19 = 53, which leaves 27 for the detail: 26
    // columns of text and "…".
    EXPECT_EQ(HistoryToText(Events(), HistoryFormat::Table),
              "ID      TIME (UTC)        KIND    ADDRESS            DETAIL\n"
              "1       2026-12-14 21:03  read    5C:F3:70:01:02:03\n"
              "2       2026-12-14 21:03  write   5C:F3:70:01:02:03  Meter refused the record (…\n"
              "10      2027-01-02 00:00  upload  5C:F3:70:01:02:03  line?break.hex: 3 of 4 rec…\n");
    EXPECT_EQ(HistoryToText({}, HistoryFormat::Table),
              "ID      TIME (UTC)        KIND    ADDRESS            DETAIL\n");
}

// One row of the table test: change alters a copy of the upload event, and detail is compared with
// the end of its line.
struct TableCase
{
    const char* name;
    std::function<void(HistoryEvent&)> change;
    std::string detail; // what the line ends with
};

class HistoryTableTest : public testing::TestWithParam<TableCase>
{
};

// Whatever a file name, an outcome or an address holds, the line stays within 80 columns of a
// terminal, cut on a whole character with "…", and shows nothing that drives the terminal.
TEST_P(HistoryTableTest, EveryLineFitsEightyColumns)
{
    HistoryEvent event = Events()[2];
    // Seven digits overflow the six-column ID field and push the rest right by one, so the detail
    // shrinks from 27 columns to 26 to stay within 80.
    event.id = 1234567;
    GetParam().change(event);
    const std::string table = HistoryToText({Events()[0], event}, HistoryFormat::Table);
    std::istringstream lines(table);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        // Measured in terminal columns, not bytes: "…" is three bytes in UTF-8 but one column.
        EXPECT_LE(TerminalColumns(line), kHistoryTableColumns) << line;
        EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
        all.push_back(line);
    }
    // Header and two events. A line break let through from a name would add a line, and the stop
    // here also guards all[2].
    ASSERT_EQ(all.size(), 3u) << table;
    EXPECT_TRUE(all[2].ends_with(GetParam().detail)) << all[2];
    // The same awkward event must still give valid JSON, which raw control characters or broken
    // UTF-8 in a string would prevent.
    EXPECT_TRUE(nlohmann::json::accept(HistoryToText({event}, HistoryFormat::Json)));
}

// With 26 columns for the detail, a cut one has at most 25 columns of text before "…". The long
// address is cut to 16 characters and "…", the 17 columns of a normal address, so the detail does
// not move.
INSTANTIATE_TEST_SUITE_P(
    Names, HistoryTableTest,
    testing::Values(TableCase{"LongFileName",
                              [](HistoryEvent& event) {
                                  event.file = "/srv/data/" + std::string(200, 'k') + ".hex";
                              },
                              "03  kkkkkkkkkkkkkkkkkkkkkkkkk…"},
                    TableCase{"UmlautsCountOneColumnEach",
                              [](HistoryEvent& event) {
                                  event.file = "/srv/Kiefer äöü ÄÖÜ ß Fichte Buche Eiche.hex";
                              },
                              "03  Kiefer äöü ÄÖÜ ß Fichte B…"},
                    TableCase{"WideCharactersCountTwoAndAreNeverSplit",
                              [](HistoryEvent& event) {
                                  // Twelve wide characters take 24 columns; a thirteenth would
                                  // need 26, so the cut comes one column early.
                                  event.file = "木材水分計の校正データ木材水分計.hex";
                              },
                              "03  木材水分計の校正データ木…"},
                    TableCase{"CombiningMarksCountNone",
                              [](HistoryEvent& event) { event.file = "Kiefe\u0301r\u0308.hex"; },
                              "03  Kiefe\u0301r\u0308.hex: 3 of 4 record…"},
                    TableCase{"TerminalControlsAndBrokenBytesShowAsQuestionMarks",
                              [](HistoryEvent& event) {
                                  // The literal is split before "c.hex" because c is a hex digit
                                  // and would otherwise join the \xAE escape. ESC, U+009B, the
                                  // stray FF and U+202E each become one "?", while the harmless
                                  // "[2J" stays.
                                  event.file = "a\x1B[2Jb\xC2\x9B\xFF\xE2\x80\xAE"
                                               "c.hex";
                              },
                              "03  a?[2Jb???c.hex: 3 of 4 re…"},
                    TableCase{"CutNeverEndsInBlanks",
                              [](HistoryEvent& event) {
                                  // The kind decides the detail: as a write, the event shows its
                                  // outcome although the file fields are still set.
                                  event.kind = HistoryKind::Write;
                                  // The 25th column of this text is the blank before "(", so it is
                                  // dropped and "…" follows "record" directly.
                                  event.outcome = "Meter refused the record (0x15)";
                              },
                              "write   5C:F3:70:01:02:03  Meter refused the record…"},
                    TableCase{"LongAddressIsCut",
                              [](HistoryEvent& event) { event.address = std::string(40, 'A'); },
                              "upload  AAAAAAAAAAAAAAAA…  line?break.hex: 3 of 4 re…"}),
    test::RowName());

} // namespace
} // namespace mmp
