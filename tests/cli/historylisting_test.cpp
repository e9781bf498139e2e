// dlmx history's forms of a list of events: the time in ISO 8601 UTC, the JSON objects with
// what applies to each kind, CSV as RFC 4180 has it, and a table whose columns line up also
// with names that are not ASCII.

#include "cli/historylisting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mmp {
namespace {

using namespace std::chrono;

// Builds three fixed events, a read, a write and an upload, and compares what the history
// formatters return for them with expected text written out in full. At() turns calendar parts
// into the time point an event carries, and Events() is the one input shared by the JSON, CSV and
// table tests. A change to a field there therefore has to be carried through the expectations of
// all three.
HistoryTime At(int year, unsigned month, unsigned day, hours h, minutes m, seconds s,
               microseconds us = {})
{
    return sys_days(std::chrono::year(year) / month / day) + h + m + s + us;
}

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

    // Starts as a copy, so address, serial, station and record stay those of the read unless
    // overwritten below.
    HistoryEvent write = read;
    write.id = 2;
    write.time = At(2026, 12, 14, 21h, 3min, 9s, 250us);
    write.kind = HistoryKind::Write;
    write.before = ParamWireBytes{};
    write.acknowledged = false;
    write.outcome = "Meter refused the record (0x15)";
    // Six characters but seven bytes in UTF-8: a table padded by bytes would come out one space
    // short here.
    write.operatorName = "Jürgen";

    HistoryEvent upload = read;
    upload.id = 10;
    upload.time = At(2027, 1, 2, 0h, 0min, 0s);
    upload.kind = HistoryKind::Upload;
    // Undoes the copied value. The missing serial must show as null in JSON, as an empty CSV field
    // and as blanks in the table.
    upload.serial.reset();
    upload.record.reset();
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
    EXPECT_EQ(HistoryTimeText(At(2026, 12, 14, 21h, 3min, 7s)), "2026-12-14T21:03:07.000000Z");
    // A leap day, and a fraction one step below the next second, which must not be rounded up.
    EXPECT_EQ(HistoryTimeText(At(2000, 2, 29, 0h, 0min, 59s, 999999us)),
              "2000-02-29T00:00:59.999999Z");
}

TEST(HistoryListingTest, JsonHasTheCommonKeysAndWhatAppliesToEachKind)
{
    const nlohmann::json json = nlohmann::json::parse(HistoryToJson(Events()));
    ASSERT_EQ(json.size(), 3u);
    // Compares the whole object, so a read that gained a key such as "acknowledged" would fail.
    EXPECT_EQ(json[0], nlohmann::json::parse(R"({"id": 1, "time": "2026-12-14T21:03:07.000000Z",
        "kind": "read", "address": "5C:F3:70:01:02:03", "serial": 48879, "station": "bench-1",
        "operator": "anna"})"));
    EXPECT_EQ(json[1].at("acknowledged"), false);
    EXPECT_EQ(json[1].at("outcome"), "Meter refused the record (0x15)");
    EXPECT_EQ(json[1].at("operator"), "Jürgen");
    EXPECT_FALSE(json[1].contains("file"));
    // at() throws on an absent key, so the serial must be present as null, not left out.
    EXPECT_EQ(json[2].at("serial"), nullptr);
    EXPECT_EQ(json[2].at("file"), "/data/line\nbreak.hex");
    EXPECT_EQ(json[2].at("sha256"), std::string(64, 'a'));
    EXPECT_EQ(json[2].at("records"), 3);
    EXPECT_EQ(json[2].at("recordCount"), 4);
    EXPECT_EQ(HistoryToJson({}), "[]\n");
}

TEST(HistoryListingTest, CsvQuotesCommasQuotesAndLineBreaksOnly)
{
    // Rows keep all 13 fields: the read has six commas after "anna" for its six empty ones. Quotes
    // inside a quoted field are doubled, and the line break in the file name stays as it is.
    EXPECT_EQ(HistoryToCsv(Events()),
              "id,time,kind,address,serial,station,operator,acknowledged,outcome,file,sha256,"
              "records,recordCount\r\n"
              "1,2026-12-14T21:03:07.000000Z,read,5C:F3:70:01:02:03,48879,bench-1,anna,,,,,,\r\n"
              "2,2026-12-14T21:03:09.000250Z,write,5C:F3:70:01:02:03,48879,bench-1,Jürgen,false,"
              "Meter refused the record (0x15),,,,\r\n"
              "10,2027-01-02T00:00:00.000000Z,upload,5C:F3:70:01:02:03,,\"bench, \"\"east\"\"\","
              "anna,false,,\"/data/line\nbreak.hex\"," +
                  std::string(64, 'a') + ",3,4\r\n");
}

TEST(HistoryListingTest, TableLinesUpItsColumnsByCharacters)
{
    // Widths come from the longest cell plus two spaces: the 13 characters of the upload's station
    // make a column of 15. The last cell is not padded, the fraction of a second is dropped, and a
    // line break becomes "?" so that an event keeps to one line.
    EXPECT_EQ(HistoryToTable(Events()),
              "ID  TIME (UTC)           KIND    ADDRESS            SERIAL  STATION        "
              "OPERATOR  DETAIL\n"
              "1   2026-12-14 21:03:07  read    5C:F3:70:01:02:03  48879   bench-1        anna\n"
              "2   2026-12-14 21:03:09  write   5C:F3:70:01:02:03  48879   bench-1        "
              "Jürgen    Meter refused the record (0x15)\n"
              "10  2027-01-02 00:00:00  upload  5C:F3:70:01:02:03          bench, \"east\"  "
              "anna      /data/line?break.hex: 3 of 4 records; not acknowledged\n");
}

} // namespace
} // namespace mmp
