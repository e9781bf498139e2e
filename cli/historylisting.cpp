#include "historylisting.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace mmp {
namespace {

using Json = nlohmann::ordered_json;

bool HasAcknowledgement(const HistoryEvent& event)
{
    return event.kind != HistoryKind::Read && event.acknowledged.has_value();
}

std::string SerialText(const HistoryEvent& event)
{
    return event.serial ? std::to_string(*event.serial) : std::string();
}

std::string AcknowledgedText(const HistoryEvent& event)
{
    if (!HasAcknowledgement(event)) {
        return {};
    }
    return *event.acknowledged ? "true" : "false";
}

// What a person wants to see of the event in one cell: the outcome where the store has one in
// words, else what the kind says.
std::string Detail(const HistoryEvent& event)
{
    std::string detail;
    if (event.kind == HistoryKind::Upload) {
        detail = event.file + ": " + std::to_string(event.recordsSent) + " of " +
                 std::to_string(event.recordCount) + " records";
    }
    std::string outcome = event.outcome;
    if (outcome.empty() && HasAcknowledgement(event)) {
        if (event.kind == HistoryKind::Verify) {
            outcome = *event.acknowledged ? "verified" : "differs from the record written";
        } else {
            outcome = *event.acknowledged ? "acknowledged" : "not acknowledged";
        }
    }
    if (!outcome.empty()) {
        detail += (detail.empty() ? "" : "; ") + outcome;
    }
    return detail;
}

std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// Characters on a terminal, for the padding: a station or login name may be UTF-8.
std::size_t Width(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// One line per event: a control character (a line break in a file name) shows as '?'.
std::string Cell(std::string text)
{
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

} // namespace

std::string HistoryTimeText(HistoryTime time)
{
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

std::string HistoryToJson(const std::vector<HistoryEvent>& events)
{
    Json list = Json::array();
    for (const HistoryEvent& event : events) {
        Json object;
        object["id"] = event.id;
        object["time"] = HistoryTimeText(event.time);
        object["kind"] = std::string(HistoryKindName(event.kind));
        object["address"] = event.address;
        object["serial"] = event.serial ? Json(*event.serial) : Json(nullptr);
        object["station"] = event.station;
        object["operator"] = event.operatorName;
        if (HasAcknowledgement(event)) {
            object["acknowledged"] = *event.acknowledged;
        }
        if (!event.outcome.empty()) {
            object["outcome"] = event.outcome;
        }
        if (event.kind == HistoryKind::Upload) {
            object["file"] = event.file;
            object["sha256"] = event.fileSha256;
            object["records"] = event.recordsSent;
            object["recordCount"] = event.recordCount;
        }
        list.push_back(std::move(object));
    }
    // Text as the store keeps it; a byte that is not UTF-8 (a host name from elsewhere) becomes
    // U+FFFD rather than ending the list.
    return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string HistoryToCsv(const std::vector<HistoryEvent>& events)
{
    std::string text = "id,time,kind,address,serial,station,operator,acknowledged,outcome,file,"
                       "sha256,records,recordCount\r\n";
    for (const HistoryEvent& event : events) {
        const bool upload = event.kind == HistoryKind::Upload;
        const std::array<std::string, 13> fields{
            std::to_string(event.id),
            HistoryTimeText(event.time),
            std::string(HistoryKindName(event.kind)),
            event.address,
            SerialText(event),
            event.station,
            event.operatorName,
            AcknowledgedText(event),
            event.outcome,
            upload ? event.file : std::string(),
            upload ? event.fileSha256 : std::string(),
            upload ? std::to_string(event.recordsSent) : std::string(),
            upload ? std::to_string(event.recordCount) : std::string(),
        };
        for (std::size_t i = 0; i < fields.size(); ++i) {
            text += (i == 0 ? "" : ",") + CsvField(fields[i]);
        }
        text += "\r\n";
    }
    return text;
}

std::string HistoryToTable(const std::vector<HistoryEvent>& events)
{
    using Row = std::array<std::string, 8>;
    std::vector<Row> rows{
        {"ID", "TIME (UTC)", "KIND", "ADDRESS", "SERIAL", "STATION", "OPERATOR", "DETAIL"}};
    for (const HistoryEvent& event : events) {
        std::string time = HistoryTimeText(event.time).substr(0, 19);
        time[10] = ' ';
        rows.push_back({std::to_string(event.id), time, std::string(HistoryKindName(event.kind)),
                        Cell(event.address), SerialText(event), Cell(event.station),
                        Cell(event.operatorName), Cell(Detail(event))});
    }
    const std::size_t columns = rows.front().size();
    std::array<std::size_t, 8> widths{};
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < columns; ++i) {
            widths[i] = std::max(widths[i], Width(row[i]));
        }
    }
    std::string text;
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < columns; ++i) {
            line += row[i];
            if (i + 1 < columns) {
                line.append(widths[i] - Width(row[i]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        text += line + "\n";
    }
    return text;
}

} // namespace mmp
