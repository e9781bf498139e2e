#include "recordjson.h"

#include "files/textcodec.h"
#include "record/paramfields.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

namespace mmp {
namespace {

using Json = nlohmann::ordered_json;

Json DateToJson(const DateBytes& date)
{
    const std::optional<CalendarDate> real = CalendarDateOf(date);
    if (!real) {
        return Json::array({date[0], date[1], date[2]});
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", real->year, real->month, real->day);
    return text;
}

// The fields a file names; the checksum is not among them, a write computes it afresh.
bool IsFileField(std::string_view name)
{
    return name != "BlockChecksum" &&
           std::any_of(kParamFields.begin(), kParamFields.end(),
                       [name](const ParamField& field) { return field.name == name; });
}

// Reads the fields one by one; the first fault ends the reading with a message that names
// its field.
class FieldReader
{
public:
    explicit FieldReader(const Json& object) : m_object(object) {}

    const std::string& error() const { return m_error; }

    std::optional<std::uint32_t> Integer(const char* name, std::uint32_t max)
    {
        const Json* value = Find(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return IntegerValue(name, *value, max);
    }

    bool Date(const char* name, ::mmp::DateBytes& date)
    {
        const Json* value = Find(name);
        if (value == nullptr) {
            return false;
        }
        if (value->is_array()) {
            return Bytes(name, *value, date.data(), date.size());
        }
        if (value->is_string() && ParseDate(value->get_ref<const std::string&>(), date)) {
            return true;
        }
        return Fail(name, "a date \"YYYY-MM-DD\" from 2000-01-01 to 2255-12-31 or an array of "
                          "its three bytes is wanted");
    }

    template <std::size_t N> bool ByteArray(const char* name, std::array<std::uint8_t, N>& bytes)
    {
        const Json* value = Find(name);
        return value != nullptr && Bytes(name, *value, bytes.data(), N);
    }

    template <std::size_t N> bool HexBytes(const char* name, std::array<std::uint8_t, N>& bytes)
    {
        const Json* value = Find(name);
        if (value == nullptr) {
            return false;
        }
        if (!value->is_string() || !ReadHexText(value->get_ref<const std::string&>(), bytes)) {
            return Fail(name,
                        "a string of " + std::to_string(2 * N) + " hexadecimal digits is wanted");
        }
        return true;
    }

    template <std::size_t N> bool Text(const char* name, std::array<std::uint8_t, N>& bytes)
    {
        const Json* value = Find(name);
        if (value == nullptr) {
            return false;
        }
        if (!value->is_string()) {
            return Fail(name, "a string is wanted");
        }
        const std::string& text = value->get_ref<const std::string&>();
        const std::string ansi = Utf8ToAnsi(text);
        if (AnsiToUtf8(ansi) != text) {
            return Fail(name, "holds a character that " + CodePageName(AnsiCodePage()) +
                                  " does not have");
        }
        if (ansi.size() > N) {
            return Fail(name, "longer than " + std::to_string(N) + " bytes in " +
                                  CodePageName(AnsiCodePage()) + " (" +
                                  std::to_string(ansi.size()) + ")");
        }
        bytes.fill(0);
        std::memcpy(bytes.data(), ansi.data(), ansi.size());
        return true;
    }

private:
    const Json* Find(const char* name)
    {
        const auto found = m_object.find(name);
        if (found == m_object.end()) {
            Fail(name, "missing");
            return nullptr;
        }
        return &*found;
    }

    bool Fail(const std::string& name, const std::string& why)
    {
        m_error = name + ": " + why;
        return false;
    }

    std::optional<std::uint32_t> IntegerValue(const std::string& name, const Json& value,
                                              std::uint32_t max)
    {
        std::optional<std::uint64_t> number;
        if (value.is_number_unsigned()) {
            number = value.get<std::uint64_t>();
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
            number = static_cast<std::uint64_t>(value.get<std::int64_t>());
        }
        if (!number || *number > max) {
            Fail(name, "an integer from 0 to " + std::to_string(max) + " is wanted");
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(*number);
    }

    bool Bytes(const char* name, const Json& value, std::uint8_t* bytes, std::size_t size)
    {
        if (!value.is_array() || value.size() != size) {
            return Fail(name, "an array of " + std::to_string(size) + " integers is wanted");
        }
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte =
                IntegerValue(std::string(name) + "[" + std::to_string(i) + "]", value[i], 255);
            if (!byte) {
                return false;
            }
            bytes[i] = static_cast<std::uint8_t>(*byte);
        }
        return true;
    }

    static bool ParseDate(const std::string& text, ::mmp::DateBytes& date)
    {
        unsigned year = 0;
        unsigned month = 0;
        unsigned day = 0;
        char rest = 0;
        if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
            std::sscanf(text.c_str(), "%4u-%2u-%2u%c", &year, &month, &day, &rest) != 3) {
            return false;
        }
        for (const std::size_t digit : {0, 1, 2, 3, 5, 6, 8, 9}) {
            if (text[digit] < '0' || text[digit] > '9') {
                return false;
            }
        }
        if (year < 2000 || year > 2255 || month < 1 || month > 12 || day < 1 || day > 31) {
            return false;
        }
        date =
            DateBytesOf({static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)});
        return CalendarDateOf(date).has_value();
    }

    const Json& m_object;
    std::string m_error;
};

} // namespace

std::string RecordToJson(const ParamBlock& record)
{
    const std::uint32_t usage = std::uint32_t{record.UsageCount[0]} << 16 |
                                std::uint32_t{record.UsageCount[1]} << 8 | record.UsageCount[2];
    // Trailing zero bytes are the padding; a zero before other bytes stays, as \u0000.
    std::size_t textLength = record.InfoText.size();
    while (textLength > 0 && record.InfoText[textLength - 1] == 0) {
        --textLength;
    }
    const std::string_view ansi(reinterpret_cast<const char*>(record.InfoText.data()), textLength);

    Json json;
    json["SerialNo"] = std::uint16_t{record.SerialNo};
    json["UsageCount"] = usage;
    json["CalibrationCoefficient"] = std::uint16_t{record.CalibrationCoefficient};
    json["ManufactureDate"] = DateToJson(record.ManufactureDate);
    json["CharacteristicsDate"] = DateToJson(record.CharacteristicsDate);
    json["ServiceDate"] = DateToJson(record.ServiceDate);
    json["Reserved"] = HexText(record.Reserved);
    json["PrintoutFlag"] = record.PrintoutFlag;
    json["InfoText"] = AnsiToUtf8(ansi);
    json["ActiveRangeCount"] = record.ActiveRangeCount;

    std::string text = "{\n";
    for (const auto& [key, value] : json.items()) {
        text += "  \"" + key + "\": " + value.dump() + ",\n";
    }
    // One line per row of the range grid, as the window shows it.
    text += "  \"RangeMap\": [";
    for (std::size_t k = 0; k < record.RangeMap.size(); ++k) {
        text += CellOfEntry(static_cast<int>(k)).column == 1 ? "\n    " : " ";
        text += std::to_string(record.RangeMap[k]);
        if (k + 1 < record.RangeMap.size()) {
            text += ',';
        }
    }
    text += "\n  ]\n}\n";
    return text;
}

RecordParse RecordFromJson(std::string_view text)
{
    RecordParse result;
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::parse_error& error) {
        result.error = std::string("not valid JSON: ") + error.what();
        return result;
    }
    if (!json.is_object()) {
        result.error = "a JSON object with the record's fields is wanted";
        return result;
    }
    for (const auto& [key, value] : json.items()) {
        if (!IsFileField(key)) {
            result.unknownFields.push_back(key);
        }
    }
    FieldReader read(json);
    ParamBlock record;
    const auto serial = read.Integer("SerialNo", 0xFFFF);
    const auto usage = serial ? read.Integer("UsageCount", 0xFF'FFFF) : std::nullopt;
    const auto calibration = usage ? read.Integer("CalibrationCoefficient", 0xFFFF) : std::nullopt;
    bool ok = calibration && read.Date("ManufactureDate", record.ManufactureDate) &&
              read.Date("CharacteristicsDate", record.CharacteristicsDate) &&
              read.Date("ServiceDate", record.ServiceDate) &&
              read.HexBytes("Reserved", record.Reserved);
    const auto printout = ok ? read.Integer("PrintoutFlag", 0xFF) : std::nullopt;
    ok = printout && read.Text("InfoText", record.InfoText);
    const auto active = ok ? read.Integer("ActiveRangeCount", 0xFF) : std::nullopt;
    ok = active && read.ByteArray("RangeMap", record.RangeMap);
    if (!ok) {
        result.error = read.error();
        return result;
    }
    record.SerialNo = static_cast<std::uint16_t>(*serial);
    record.UsageCount = {static_cast<std::uint8_t>(*usage >> 16),
                         static_cast<std::uint8_t>(*usage >> 8), static_cast<std::uint8_t>(*usage)};
    record.CalibrationCoefficient = static_cast<std::uint16_t>(*calibration);
    record.PrintoutFlag = static_cast<std::uint8_t>(*printout);
    record.ActiveRangeCount = static_cast<std::uint8_t>(*active);
    char wire[kParamTextLength];
    EncodeParamBlock(record, wire); // the checksum, as a write computes it
    result.record = record;
    return result;
}

std::string RecordToHex(const ParamBlock& record)
{
    return HexText(ToWireBytes(record));
}

RecordParse RecordFromHex(std::string_view text)
{
    std::string digits;
    digits.reserve(kParamTextLength);
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > ' ') {
            digits += c;
        }
    }
    RecordParse result;
    ParamBlock record;
    if (digits.size() != kParamTextLength || !DecodeParamBlock(digits.data(), record).hexDigits) {
        result.error = "neither a JSON record nor 514 hexadecimal digits (found " +
                       std::to_string(digits.size()) + " characters that are not blank)";
        return result;
    }
    char wire[kParamTextLength];
    EncodeParamBlock(record, wire); // the checksum, as a write computes it
    result.record = record;
    return result;
}

RecordParse ParseRecordFile(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > ' ') {
            return c == '{' ? RecordFromJson(text) : RecordFromHex(text);
        }
    }
    return RecordFromHex(text);
}

std::vector<std::string> WindowRefusals(const ParamBlock& record)
{
    // The window's grid and its count selector hold 180 ranges, numbered 1..180.
    constexpr std::size_t kRanges = kRangeEntries;
    constexpr std::size_t kNamedEntries = 10;
    std::vector<std::string> refusals;
    if (record.ActiveRangeCount > kRanges) {
        refusals.push_back("ActiveRangeCount " + std::to_string(record.ActiveRangeCount) +
                           " is over " + std::to_string(kRanges));
    }
    const std::size_t active = std::min<std::size_t>(record.ActiveRangeCount, kRanges);
    std::size_t bad = 0;
    for (std::size_t k = 0; k < active; ++k) {
        const std::uint8_t entry = record.RangeMap[k];
        if (IsRangeNumber(entry)) {
            continue;
        }
        if (++bad <= kNamedEntries) {
            refusals.push_back("RangeMap[" + std::to_string(k) + "] is " + std::to_string(entry) +
                               "; active entries must be 1.." + std::to_string(kRanges));
        }
    }
    if (bad > kNamedEntries) {
        refusals.push_back("RangeMap: " + std::to_string(bad - kNamedEntries) +
                           " more active entries outside 1.." + std::to_string(kRanges));
    }
    return refusals;
}

std::vector<std::string> DifferingFields(const ParamBlock& a, const ParamBlock& b)
{
    const ParamWireBytes left = ToWireBytes(a);
    const ParamWireBytes right = ToWireBytes(b);
    std::vector<std::string> names;
    for (const ParamField& field : kParamFields) {
        if (std::memcmp(left.data() + field.offset, right.data() + field.offset, field.size) != 0) {
            names.emplace_back(field.name);
        }
    }
    return names;
}

} // namespace mmp
