#pragma once
// dlmx's forms of the parameter record: JSON with the record's own field names, and the 514
// hexadecimal digits of the wire form. Both carry every byte but the checksum, which a write
// computes afresh, so that reading and writing back an unchanged file sends exactly the bytes
// that were read.
//
//   SerialNo, UsageCount, CalibrationCoefficient       integers
//   ManufactureDate, CharacteristicsDate, ServiceDate  "YYYY-MM-DD" when the bytes make a real
//                                                      date, else the three bytes as an array
//   Reserved                                           18 hexadecimal digits
//   PrintoutFlag                                       integer 0..255
//   InfoText                                           string, decoded from the ANSI code page
//                                                      (files/textcodec.h: AnsiCodePage)
//   ActiveRangeCount                                   integer 0..255
//   RangeMap                                           180 integers 0..255

#include "record/paramblock.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

// A record read from a file, or why it was refused: the message names the field at fault.
struct RecordParse
{
    std::optional<ParamBlock> record;
    std::string error;
    // Fields that are not the record's, in the file's order: left aside, but named, so that a
    // misspelled field is seen as one.
    std::vector<std::string> unknownFields;
};

// Pretty-printed, the range map in nine rows of twenty; ends with a line break.
std::string RecordToJson(const ParamBlock& record);
// A missing field, a wrong type or a value out of range refuses the whole record. Fields
// that are not the record's are left aside and listed. The record comes with its checksum computed
// afresh, as a write sends it.
RecordParse RecordFromJson(std::string_view text);

// The wire form as the meter holds it (its checksum byte as it is), upper-case, no line
// break.
std::string RecordToHex(const ParamBlock& record);
// 514 hexadecimal digits; blanks and line breaks anywhere are left aside. The checksum byte
// is computed afresh, as a write sends it.
RecordParse RecordFromHex(std::string_view text);

// JSON when the first character that is not blank is '{', the hexadecimal form otherwise.
RecordParse ParseRecordFile(std::string_view text);

// What the window's "Send parameters" would not send, one message per fault, each naming its
// field: an ActiveRangeCount over 180 ("ActiveRangeCount 200 is over 180"), an active entry
// outside 1..180 ("RangeMap[3] is 0; active entries must be 1..180"; after ten of them, one
// line for the rest). Empty when the window would send the record. An ActiveRangeCount of 0
// passes, as a window whose count selector has no selection sends it.
std::vector<std::string> WindowRefusals(const ParamBlock& record);

// The record's fields, BlockChecksum included, whose bytes differ, in record order.
std::vector<std::string> DifferingFields(const ParamBlock& a, const ParamBlock& b);

} // namespace mmp
