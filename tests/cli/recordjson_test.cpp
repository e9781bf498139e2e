/*
 * Exercises the conversions between a ParamBlock and its two text forms, JSON and hexadecimal
 * digits, plus the checks that compare records or list what the window refuses. The tests start
 * mostly from the same valid record, change one thing in the record or its JSON, and look at the
 * text, the parsed bytes or the error. The JSON form has no checksum field, so records that are
 * compared byte for byte go through Checked first. Parsing returns an optional record together
 * with an error text and the names of unknown fields, and the tests read all three.
 */
#include "cli/recordjson.h"
#include "tests/support/testnames.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace mmp {
namespace {

using Json = nlohmann::ordered_json;

// Encodes the record for the side effect only: the text is dropped, while the encoding brings
// BlockChecksum up to date in the by-value copy that is returned. Call it after the last change to
// a record, because a later change leaves the checksum stale.
ParamBlock Checked(ParamBlock record)
{
    // Holds just the digits, 514 characters for 257 bytes, with no room for a terminating zero, so
    // it must not be used as a C string.
    char text[kParamTextLength];
    EncodeParamBlock(record, text);
    return record;
}

// The valid starting record of most tests. Several expectations depend on its values, among them
// serial number 4660, which is 0x1234 in the digits, and the twelve active ranges, so changing one
// here means changing those too.
ParamBlock InService()
{
    ParamBlock record;
    record.SerialNo = 4660;
    // Three bytes, most significant first: 0x00012C is 300.
    record.UsageCount = {0x00, 0x01, 0x2C};
    record.CalibrationCoefficient = 1000;
    // Dates are held as years since 2000, month from 0 and day from 0, so {23, 4, 9} is 10 May
    // 2023.
    record.ManufactureDate = {23, 4, 9};
    record.CharacteristicsDate = {23, 4, 12};
    record.ServiceDate = {24, 0, 15};
    record.PrintoutFlag = 0xFF;
    // Copies the 14 characters without a terminator; the text field has 49 bytes.
    std::memcpy(record.InfoText.data(), "Velmor DLMX20k", 14);
    record.ActiveRangeCount = 12;
    // Fills the map with 1 to 180, so each entry lies in the permitted range whatever the active
    // count is. Only entries 0 to 11 count as active here.
    for (std::size_t k = 0; k < record.RangeMap.size(); ++k) {
        record.RangeMap[k] = static_cast<std::uint8_t>(k + 1);
    }
    return Checked(record);
}

// Compares the whole object, including BlockChecksum, so two records with equal fields still
// differ when one of them has a stale checksum.
bool SameBytes(const ParamBlock& a, const ParamBlock& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- How each field is written -----------------------------------------------------------

struct FieldCase
{
    const char* name;
    std::function<void(ParamBlock&)> change;
    const char* field;
    // The type counts as well as the value: a date is expected as a string when it exists in the
    // calendar and as an array of its three bytes when it does not.
    Json expected;
};

class RecordJsonFieldTest : public testing::TestWithParam<FieldCase>
{
};

TEST_P(RecordJsonFieldTest, WritesTheFieldAsTheMeterHoldsIt)
{
    ParamBlock record = InService();
    // The change leaves the checksum stale, which does no harm here because the JSON text does not
    // contain it.
    GetParam().change(record);
    const Json json = Json::parse(RecordToJson(record));
    EXPECT_EQ(json.at(GetParam().field), GetParam().expected);
}

// Clears the field first so that no bytes of the former text remain behind a shorter one. The
// caller must pass at most 49 bytes, since the copy is not bounded.
void SetText(ParamBlock& record, std::string_view bytes)
{
    record.InfoText.fill(0);
    std::memcpy(record.InfoText.data(), bytes.data(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RecordJsonFieldTest,
    testing::Values(
        FieldCase{"SerialNoNative", [](ParamBlock& r) { r.SerialNo = 4660; }, "SerialNo", 4660},
        FieldCase{"UsageCountMostSignificantFirst",
                  [](ParamBlock& r) {
                      // 0x01 * 65536 + 0x11 * 256 + 0x70 = 65536 + 4352 + 112 = 70000. Read in the
                      // opposite byte order the value would be different, so the case pins the
                      // order down.
                      r.UsageCount = {0x01, 0x11, 0x70};
                  },
                  "UsageCount", 70000},
        FieldCase{"CalibrationCoefficient", [](ParamBlock& r) { r.CalibrationCoefficient = 65535; },
                  "CalibrationCoefficient", 65535},
        FieldCase{"RealDate",
                  [](ParamBlock& r) {
                      r.ManufactureDate = {24, 2, 14};
                  },
                  "ManufactureDate", "2024-03-15"},
        FieldCase{"DateNotSetIsTheFirstOf2000",
                  [](ParamBlock& r) {
                      // All zero bytes form a real date, the first day of the first month of 2000,
                      // and are therefore written as a string and not as bytes.
                      r.ServiceDate = {0, 0, 0};
                  },
                  "ServiceDate", "2000-01-01"},
        FieldCase{"LeapDay",
                  [](ParamBlock& r) {
                      r.CharacteristicsDate = {24, 1, 28};
                  },
                  "CharacteristicsDate", "2024-02-29"},
        FieldCase{"NoLeapDayIn2100",
                  [](ParamBlock& r) {
                      // Year byte 100 is 2100, which is divisible by 100 but not by 400 and so has
                      // no 29 February. The bytes are written as they are, so that nothing is lost
                      // on the way back.
                      r.ServiceDate = {100, 1, 28};
                  },
                  "ServiceDate", Json::array({100, 1, 28})},
        FieldCase{"ThirteenthMonth",
                  [](ParamBlock& r) {
                      // Months count from 0, so 11 is December and 12 is already outside the year.
                      r.ServiceDate = {24, 12, 0};
                  },
                  "ServiceDate", Json::array({24, 12, 0})},
        FieldCase{"ThirtyFirstOfApril",
                  [](ParamBlock& r) {
                      // Month 3 is April and day 30 is the 31st, one more than April has.
                      r.ServiceDate = {24, 3, 30};
                  },
                  "ServiceDate", Json::array({24, 3, 30})},
        FieldCase{"LastDayOf2255",
                  [](ParamBlock& r) {
                      r.ServiceDate = {255, 11, 30};
                  },
                  "ServiceDate", "2255-12-31"},
        FieldCase{
            "ReservedAsDigits",
            [](ParamBlock& r) { r.Reserved = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0}; },
            "Reserved", "0123456789ABCDEF00"},
        FieldCase{"PrintoutFlagAsItIs", [](ParamBlock& r) { r.PrintoutFlag = 0x7F; },
                  "PrintoutFlag", 127},
        FieldCase{"InfoTextFromWindows1252",
                  [](ParamBlock& r) {
                      // The literal is split because the "e" would otherwise be read as a further
                      // digit of the escape \xDF. Byte 0x80 is the euro sign in Windows-1252, and
                      // the zero bytes that pad the field are absent from the expected text.
                      SetText(r, "Gr\xFC\xDF"
                                 "e \x80");
                  },
                  "InfoText", "Grüße €"},
        FieldCase{"InfoTextZeroBeforeOtherBytesStays",
                  [](ParamBlock& r) { SetText(r, std::string_view("AB\0C", 4)); }, "InfoText",
                  std::string("AB\0C", 4)},
        FieldCase{"ActiveRangeCountZero", [](ParamBlock& r) { r.ActiveRangeCount = 0; },
                  "ActiveRangeCount", 0}),
    test::RowName());

// The order of the keys can be checked only because Json is the ordered variant; plain
// nlohmann::json would sort them by name.
TEST(RecordJsonTest, ListsTheFieldsInRecordOrderWithNineRowsOfRanges)
{
    const std::string text = RecordToJson(InService());
    const Json json = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"SerialNo", "UsageCount", "CalibrationCoefficient",
                                              "ManufactureDate", "CharacteristicsDate",
                                              "ServiceDate", "Reserved", "PrintoutFlag", "InfoText",
                                              "ActiveRangeCount", "RangeMap"}));
    EXPECT_EQ(json.at("RangeMap").size(), 180u);
    // The layout is part of the check: 180 entries in nine rows make 20 to a row, so the first row
    // begins with 1 and the ninth with 8 * 20 + 1 = 161.
    EXPECT_NE(text.find("\n    1, 2, 3,"), std::string::npos);
    EXPECT_NE(text.find("\n    161, 162,"), std::string::npos);
}

// ---- Round trips -------------------------------------------------------------------------

struct RoundTripCase
{
    const char* name;
    std::function<ParamBlock()> make;
};

class RecordJsonRoundTripTest : public testing::TestWithParam<RoundTripCase>
{
};

TEST_P(RecordJsonRoundTripTest, GivesBackEveryByte)
{
    // The checksum must be right before the comparison: JSON cannot carry a wrong one, so the
    // parsed record would differ in that byte.
    const ParamBlock record = Checked(GetParam().make());
    const RecordParse json = RecordFromJson(RecordToJson(record));
    ASSERT_TRUE(json.record) << json.error;
    EXPECT_TRUE(SameBytes(*json.record, record));
    const RecordParse hex = RecordFromHex(RecordToHex(record));
    ASSERT_TRUE(hex.record) << hex.error;
    EXPECT_TRUE(SameBytes(*hex.record, record));
}

// Overwrites the object representation, checksum included, so the result is no valid record until
// Checked has run over it.
ParamBlock Filled(std::uint8_t byte)
{
    ParamBlock record;
    std::memset(static_cast<void*>(&record), byte, sizeof record);
    return record;
}

// Gives the 49 text bytes consecutive values from first on: 0x01 runs to 0x31, 0x80 to 0xB0 and
// 0xCF to 0xFF. A start above 0xCF would wrap round to zero. The checksum is left stale for the
// test body to renew.
ParamBlock TextOf(std::uint8_t first)
{
    ParamBlock record = InService();
    for (std::size_t i = 0; i < record.InfoText.size(); ++i) {
        record.InfoText[i] = static_cast<std::uint8_t>(first + i);
    }
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordJsonRoundTripTest,
    testing::Values(RoundTripCase{"InService", InService},
                    RoundTripCase{"AllZero", [] { return Filled(0x00); }},
                    RoundTripCase{"AllOnes", [] { return Filled(0xFF); }},
                    RoundTripCase{"ControlCharactersInText", [] { return TextOf(0x01); }},
                    // 0x81, 0x8D, 0x8F, 0x90 and 0x9D: undefined in Windows-1252.
                    RoundTripCase{"UndefinedCodePageBytesInText", [] { return TextOf(0x80); }},
                    RoundTripCase{"HighLettersInText", [] { return TextOf(0xCF); }},
                    RoundTripCase{"TextOfAll49Bytes", [] { return TextOf(0x41); }},
                    RoundTripCase{"ZerosInsideText",
                                  [] {
                                      // Zeros at positions 3 and 10 have letters after them, so
                                      // they belong to the text and must survive, unlike trailing
                                      // padding.
                                      ParamBlock r = TextOf(0x41);
                                      r.InfoText[3] = r.InfoText[10] = 0;
                                      return r;
                                  }}),
    test::RowName());

TEST(RecordJsonTest, RoundTripsRandomRecords)
{
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(20240515);
    // Draws int and narrows afterwards, because the standard does not allow byte-sized types for
    // this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 500; ++i) {
        ParamBlock record;
        auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
        for (std::size_t k = 0; k < sizeof record; ++k) {
            bytes[k] = static_cast<std::uint8_t>(byte(random));
        }
        // The last random byte landed in the checksum and has to be replaced before the round
        // trip, for the reason given above for fixed records.
        record = Checked(record);
        const RecordParse parse = RecordFromJson(RecordToJson(record));
        ASSERT_TRUE(parse.record) << parse.error;
        ASSERT_TRUE(SameBytes(*parse.record, record)) << RecordToJson(record);
    }
}

// ---- Refusals ----------------------------------------------------------------------------

struct RefusalCase
{
    const char* name;
    // Works on parsed JSON, so the text given to the parser is well-formed and the refusal must
    // come from the field's own check.
    std::function<void(Json&)> change;
    const char* field; // the message begins with it
};

class RecordJsonRefusalTest : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(RecordJsonRefusalTest, NamesTheField)
{
    Json json = Json::parse(RecordToJson(InService()));
    GetParam().change(json);
    const RecordParse parse = RecordFromJson(json.dump());
    EXPECT_FALSE(parse.record);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The ": " after the name makes sure that an error for "RangeMap[3]" does not pass for
    // "RangeMap", or the other way round.
    EXPECT_EQ(parse.error.rfind(std::string(GetParam().field) + ": ", 0), 0u) << parse.error;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RecordJsonRefusalTest,
    testing::Values(
        RefusalCase{"MissingSerialNo", [](Json& j) { j.erase("SerialNo"); }, "SerialNo"},
        RefusalCase{"MissingRangeMap", [](Json& j) { j.erase("RangeMap"); }, "RangeMap"},
        RefusalCase{"SerialNoAboveSixteenBits", [](Json& j) { j["SerialNo"] = 65536; }, "SerialNo"},
        RefusalCase{"SerialNoNegative", [](Json& j) { j["SerialNo"] = -1; }, "SerialNo"},
        RefusalCase{"SerialNoFraction", [](Json& j) { j["SerialNo"] = 1.5; }, "SerialNo"},
        RefusalCase{"SerialNoAsText", [](Json& j) { j["SerialNo"] = "4660"; }, "SerialNo"},
        RefusalCase{"UsageCountAboveTwentyFourBits", [](Json& j) { j["UsageCount"] = 16777216; },
                    "UsageCount"},
        RefusalCase{"CalibrationAsBoolean", [](Json& j) { j["CalibrationCoefficient"] = true; },
                    "CalibrationCoefficient"},
        RefusalCase{"DateThatIsNoDate", [](Json& j) { j["ManufactureDate"] = "2023-02-29"; },
                    "ManufactureDate"},
        RefusalCase{"DateBefore2000", [](Json& j) { j["CharacteristicsDate"] = "1999-12-31"; },
                    "CharacteristicsDate"},
        RefusalCase{"DateAfter2255", [](Json& j) { j["ServiceDate"] = "2256-01-01"; },
                    "ServiceDate"},
        RefusalCase{"DateWithoutLeadingZeros", [](Json& j) { j["ServiceDate"] = "2024-1-5"; },
                    "ServiceDate"},
        RefusalCase{"DateOfTwoBytes",
                    [](Json& j) {
                        // A date given as bytes needs three of them. With a wrong count the
                        // message names the whole field, while a single bad byte, as in the next
                        // case, is named with its index.
                        j["ServiceDate"] = Json::array({1, 2});
                    },
                    "ServiceDate"},
        RefusalCase{"DateByteAbove255",
                    [](Json& j) {
                        j["ServiceDate"] = Json::array({1, 2, 256});
                    },
                    "ServiceDate[2]"},
        RefusalCase{"ReservedOneDigitShort", [](Json& j) { j["Reserved"] = "00000000000000000"; },
                    "Reserved"},
        RefusalCase{"ReservedNotHexadecimal", [](Json& j) { j["Reserved"] = "00000000000000000G"; },
                    "Reserved"},
        RefusalCase{"PrintoutFlagAbove255", [](Json& j) { j["PrintoutFlag"] = 256; },
                    "PrintoutFlag"},
        RefusalCase{"InfoTextOf50Bytes", [](Json& j) { j["InfoText"] = std::string(50, 'x'); },
                    "InfoText"},
        RefusalCase{"InfoTextOf50LettersBeyondAscii",
                    [](Json& j) {
                        // Each of these letters is two bytes in UTF-8 but one in Windows-1252, so
                        // the text converts to 50 bytes, one more than the field holds.
                        std::string text;
                        for (int i = 0; i < 50; ++i) {
                            text += "ü";
                        }
                        j["InfoText"] = text;
                    },
                    "InfoText"},
        RefusalCase{"InfoTextBeyondTheCodePage", [](Json& j) { j["InfoText"] = "Ω"; }, "InfoText"},
        RefusalCase{"InfoTextNumber", [](Json& j) { j["InfoText"] = 5; }, "InfoText"},
        RefusalCase{"ActiveRangeCountAbove255", [](Json& j) { j["ActiveRangeCount"] = 256; },
                    "ActiveRangeCount"},
        RefusalCase{"RangeMapOf179", [](Json& j) { j["RangeMap"].erase(179); }, "RangeMap"},
        RefusalCase{"RangeMapEntryAbove255", [](Json& j) { j["RangeMap"][3] = 256; },
                    "RangeMap[3]"},
        RefusalCase{"RangeMapEntryNull", [](Json& j) { j["RangeMap"][0] = nullptr; },
                    "RangeMap[0]"}),
    test::RowName());

TEST(RecordJsonTest, RefusesWhatIsNoRecordObject)
{
    // The first text is broken JSON; the second is valid JSON but an array. Both must yield no
    // record, and the syntax error must mention JSON, as there is no field to name.
    EXPECT_FALSE(RecordFromJson("{").record);
    EXPECT_FALSE(RecordFromJson("[1, 2]").record);
    EXPECT_NE(RecordFromJson("{").error.find("JSON"), std::string::npos);
}

TEST(RecordJsonTest, TakesDatesAsBytesLowerCaseDigitsAndLeavesOtherFieldsAside)
{
    const ParamBlock record = InService();
    Json json = Json::parse(RecordToJson(record));
    // The same bytes that the record already holds, so the expected record needs no change for the
    // date; only its Reserved bytes differ.
    json["ManufactureDate"] = Json::array({23, 4, 9});
    json["Reserved"] = "abcdef000000000000";
    json["Comment"] = "backed up before the service";
    const RecordParse parse = RecordFromJson(json.dump());
    ASSERT_TRUE(parse.record) << parse.error;
    ParamBlock expected = record;
    expected.Reserved = {0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(SameBytes(*parse.record, Checked(expected)));
    // An unknown field does not stop the parse, but it is reported so that the caller can show it.
    EXPECT_EQ(parse.unknownFields, std::vector<std::string>{"Comment"});
}

// A misspelled field is named beside the field that is then missing.
TEST(RecordJsonTest, MisspelledFieldIsNamedBesideTheMissingOne)
{
    Json json = Json::parse(RecordToJson(InService()));
    json["SerailNo"] = json["SerialNo"];
    json.erase("SerialNo");
    // Unknown names are collected even when the parse fails; without that the user would see only
    // the missing field and not its misspelling.
    const RecordParse parse = RecordFromJson(json.dump());
    EXPECT_FALSE(parse.record);
    EXPECT_EQ(parse.error, "SerialNo: missing");
    EXPECT_EQ(parse.unknownFields, std::vector<std::string>{"SerailNo"});
}

// ---- The record file: JSON or digits -----------------------------------------------------

TEST(RecordFileTest, TellsJsonFromDigitsByContent)
{
    const ParamBlock record = InService();
    // Leading blanks and line breaks must not hide the opening brace from the detection.
    const RecordParse json = ParseRecordFile("\n  " + RecordToJson(record));
    ASSERT_TRUE(json.record) << json.error;
    EXPECT_TRUE(SameBytes(*json.record, record));

    std::string digits = RecordToHex(record);
    std::string spread;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        spread += digits[i];
        // Puts a blank after each pair of digits and a line break after each 64th digit, i = 63,
        // 127 and so on. The 514 digits become eight full lines and a last one with two digits.
        spread += i % 64 == 63 ? "\r\n" : (i % 2 == 1 ? " " : "");
    }
    const RecordParse hex = ParseRecordFile(spread);
    ASSERT_TRUE(hex.record) << hex.error;
    EXPECT_TRUE(SameBytes(*hex.record, record));
}

TEST(RecordFileTest, ComputesTheChecksumAfresh)
{
    ParamBlock wrong = InService();
    // One off from the right value; the cast lets 255 wrap to 0. RecordToHex writes this wrong
    // checksum unchanged, and reading the file replaces it.
    wrong.BlockChecksum = static_cast<std::uint8_t>(wrong.BlockChecksum + 1);
    const RecordParse hex = ParseRecordFile(RecordToHex(wrong));
    ASSERT_TRUE(hex.record);
    EXPECT_TRUE(SameBytes(*hex.record, InService()));
}

// Covers 513 digits, 515 digits, the right number with one letter that is no digit, and no content
// at all.
TEST(RecordFileTest, RefusesDigitsOfTheWrongCountOrKind)
{
    const std::string digits = RecordToHex(InService());
    EXPECT_FALSE(ParseRecordFile(digits.substr(1)).record);
    EXPECT_FALSE(ParseRecordFile(digits + "0").record);
    EXPECT_FALSE(ParseRecordFile("G" + digits.substr(1)).record);
    EXPECT_FALSE(ParseRecordFile("").record);
}

TEST(RecordHexTest, KeepsTheChecksumTheMeterHolds)
{
    ParamBlock record = InService();
    // Set without Checked, so that the digits show whether the held value or a computed one is
    // written.
    record.BlockChecksum = 0x5A;
    const std::string hex = RecordToHex(record);
    ASSERT_EQ(hex.size(), kParamTextLength);
    EXPECT_EQ(hex.substr(0, 4), "1234");
    // The checksum is the last byte: 256 bytes stand before it, which take 512 digits.
    EXPECT_EQ(hex.substr(512), "5A");
}

// ---- What the window would not send ------------------------------------------------------

struct WindowRefusalCase
{
    const char* name;
    std::function<void(ParamBlock&)> change;
    // The exact messages in order; empty when the window would send the record.
    std::vector<std::string> refusals;
};

class WindowRefusalTest : public testing::TestWithParam<WindowRefusalCase>
{
};

TEST_P(WindowRefusalTest, NamesEachFieldTheWindowsCheckStopsAt)
{
    ParamBlock record = InService();
    GetParam().change(record);
    EXPECT_EQ(WindowRefusals(record), GetParam().refusals);
}

INSTANTIATE_TEST_SUITE_P(
    Records, WindowRefusalTest,
    testing::Values(WindowRefusalCase{"InService", [](ParamBlock&) {}, {}},
                    WindowRefusalCase{"NoActiveRangeWithAnyEntries",
                                      [](ParamBlock& record) {
                                          // With a count of 0 no entry is active, so a map full of
                                          // zeros is no reason to refuse.
                                          record.ActiveRangeCount = 0;
                                          record.RangeMap.fill(0);
                                      },
                                      {}},
                    WindowRefusalCase{"AllActiveAtTheEdges",
                                      [](ParamBlock& record) {
                                          record.ActiveRangeCount = 180;
                                          record.RangeMap[0] = 1;
                                          record.RangeMap[179] = 180;
                                      },
                                      {}},
                    WindowRefusalCase{"EntriesBeyondTheActiveOnes",
                                      [](ParamBlock& record) {
                                          // With twelve active ranges index 12 is the first
                                          // inactive entry, so neither value is examined.
                                          record.RangeMap[12] = 0;
                                          record.RangeMap[179] = 255;
                                      },
                                      {}},
                    WindowRefusalCase{"ActiveRangeCountOver180",
                                      [](ParamBlock& record) { record.ActiveRangeCount = 181; },
                                      {"ActiveRangeCount 181 is over 180"}},
                    WindowRefusalCase{"BadActiveEntriesAtBothEnds",
                                      [](ParamBlock& record) {
                                          // Index 0 and index 11 are the first and last active
                                          // entries, and 0 and 181 lie just outside the range on
                                          // either side.
                                          record.RangeMap[0] = 0;
                                          record.RangeMap[11] = 181;
                                      },
                                      {"RangeMap[0] is 0; active entries must be 1..180",
                                       "RangeMap[11] is 181; active entries must be 1..180"}},
                    // The count over 180 makes all 180 entries active, and a meter's garbage names
                    // ten of them and counts the rest.
                    WindowRefusalCase{
                        "GarbageEverywhere",
                        [](ParamBlock& record) {
                            record.ActiveRangeCount = 255;
                            record.RangeMap.fill(0);
                            record.RangeMap[5] = 7;
                        },
                        [] {
                            std::vector<std::string> refusals{"ActiveRangeCount 255 is over 180"};
                            for (const int k : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10}) {
                                refusals.push_back("RangeMap[" + std::to_string(k) +
                                                   "] is 0; active entries must be 1..180");
                            }
                            // Of the 180 entries only index 5 is valid, which leaves 179 bad ones:
                            // ten named and 169 counted.
                            refusals.push_back("RangeMap: 169 more active entries outside 1..180");
                            return refusals;
                        }()}),
    test::RowName());

TEST(RecordDifferenceTest, NamesTheFieldsWhoseBytesDiffer)
{
    const ParamBlock record = InService();
    ParamBlock other = record;
    EXPECT_TRUE(DifferingFields(record, other).empty());
    other.SerialNo = 4661;
    // Changes the last byte of the text and, below, the last map entry, so a comparison that
    // stopped short of a field's end would miss them.
    other.InfoText[48] = 'x';
    other.RangeMap[179] = 0;
    EXPECT_EQ(DifferingFields(record, other),
              (std::vector<std::string>{"SerialNo", "InfoText", "RangeMap"}));
    // Until here both records held the same checksum, so it was not listed. Renewing it adds
    // BlockChecksum at the end, in record order.
    other = Checked(other);
    EXPECT_EQ(DifferingFields(record, other).back(), "BlockChecksum");
}

} // namespace
} // namespace mmp
