#include "historylisting.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace mmp {
namespace {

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

// The file's name without its folders: the table has no room for a path.
std::string_view FileName(std::string_view path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What a person wants to see of the event in one cell: the outcome where the store has one in
// words, else what the kind says.
std::string Detail(const HistoryEvent& event)
{
    std::string detail;
    if (event.kind == HistoryKind::Upload) {
        detail = std::string(FileName(event.file)) + ": " + std::to_string(event.recordsSent) +
                 " of " + std::to_string(event.recordCount) + " records";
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

void AppendCsvField(std::string& line, const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        line += c;
        if (c == '"') {
            line += '"';
        }
    }
    line += '"';
}

// One code point of UTF-8 at text[at]: its value and length, or nothing for a byte that does
// not start a whole, shortest-form sequence.
struct CodePoint
{
    char32_t value;
    std::size_t length;
};

std::optional<CodePoint> Decode(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

bool Within(char32_t c, char32_t first, char32_t last)
{
    return c >= first && c <= last;
}

// Characters that would move the cursor, drive the terminal, hide or turn text around.
bool Unshown(char32_t c)
{
    return c < 0x20 || Within(c, 0x7F, 0x9F) || Within(c, 0x200B, 0x200F) ||
           Within(c, 0x2028, 0x202E) || Within(c, 0x2060, 0x206F) || c == 0xFEFF;
}

std::size_t CharacterColumns(char32_t c)
{
    if (c < 0x0300) {
        return 1;
    }
    if (Within(c, 0x0300, 0x036F) || Within(c, 0x1AB0, 0x1AFF) || Within(c, 0x1DC0, 0x1DFF) ||
        Within(c, 0x20D0, 0x20FF) || Within(c, 0xFE20, 0xFE2F)) {
        return 0;
    }
    if (Within(c, 0x1100, 0x115F) || Within(c, 0x2E80, 0x303E) || Within(c, 0x3041, 0x33FF) ||
        Within(c, 0x3400, 0x4DBF) || Within(c, 0x4E00, 0x9FFF) || Within(c, 0xA000, 0xA4CF) ||
        Within(c, 0xAC00, 0xD7A3) || Within(c, 0xF900, 0xFAFF) || Within(c, 0xFE30, 0xFE4F) ||
        Within(c, 0xFF00, 0xFF60) || Within(c, 0xFFE0, 0xFFE6) || Within(c, 0x1F300, 0x1F64F) ||
        Within(c, 0x1F900, 0x1F9FF) || Within(c, 0x20000, 0x3FFFD)) {
        return 2;
    }
    return 1;
}

// The text on one line of a terminal, cut to at most room columns with "…" as the last one.
// Appended to line (whose own trailing blanks, before the text, are the column's padding and
// stay); returns the columns it takes.
// Printable ASCII alone: a column a byte, nothing to look into (the common case, and the
// listing's every line).
bool PlainAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::size_t AppendCell(std::string& line, std::string_view text, std::size_t room)
{
    if (PlainAscii(text)) {
        if (text.size() <= room) {
            line.append(text);
            return text.size();
        }
        if (room == 0) {
            return 0;
        }
        std::string_view kept = text.substr(0, room - 1);
        while (!kept.empty() && kept.back() == ' ') {
            kept.remove_suffix(1);
        }
        line.append(kept);
        line += "…";
        return kept.size() + 1;
    }
    // Measured first: a text that fits is copied as it is, else cut one column earlier for "…".
    const bool fits = TerminalColumns(text) <= room;
    const std::size_t keep = fits ? room : (room == 0 ? 0 : room - 1);
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<CodePoint> point = Decode(text, at);
        const bool shown = point && !Unshown(point->value);
        const std::size_t columns = shown ? CharacterColumns(point->value) : 1;
        if (used + columns > keep) {
            break;
        }
        if (shown) {
            line.append(text.substr(at, point->length));
        } else {
            line += '?';
        }
        used += columns;
        at += point ? point->length : 1;
    }
    if (!fits && room > 0) {
        // "…" right after the last word: a cut never ends in blanks.
        while (used > 0 && line.back() == ' ') {
            line.pop_back();
            --used;
        }
        line += "…";
        ++used;
    }
    return used;
}

// The table's fixed columns before the detail, which takes the rest of the line.
struct TableColumn
{
    const char* header;
    std::size_t width;
};
constexpr std::array<TableColumn, 4> kTableColumns{{
    {"ID", 6}, // an id of more digits moves the line on and leaves less room to the detail
    {"TIME (UTC)", 16},
    {"KIND", 6},
    {"ADDRESS", 17},
}};
constexpr std::size_t kGap = 2;

std::string TableTime(HistoryTime time)
{
    std::string text = HistoryTimeText(time).substr(0, 16); // to the minute
    text[10] = ' ';
    return text;
}

void AppendTableLine(std::string& line, const std::array<std::string_view, 5>& cells)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < kTableColumns.size(); ++i) {
        // Only the id may outgrow its column; the rest never exceeds its width.
        const std::size_t width = kTableColumns[i].width;
        const std::size_t room = i == 0 ? kHistoryTableColumns / 4 : width;
        const std::size_t columns = AppendCell(line, cells[i], room);
        const std::size_t pad = (columns < width ? width - columns : 0) + kGap;
        line.append(pad, ' ');
        used += columns + pad;
    }
    AppendCell(line, cells[4], kHistoryTableColumns - used);
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    line += '\n';
}

// A JSON string as nlohmann::json writes it (its "replace" handling): quote, backslash and the
// control characters escaped, UTF-8 as it is, a byte that is not UTF-8 as U+FFFD. By hand: the
// listing writes some ten strings per event, and a document object for each would be most of
// its time.
void AppendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            ++at;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
            }
            ++at;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++at;
        } else if (const std::optional<CodePoint> point = Decode(text, at)) {
            out.append(text.substr(at, point->length));
            at += point->length;
        } else {
            out += "\xEF\xBF\xBD";
            ++at;
        }
    }
    out += '"';
}

void AppendJsonMember(std::string& out, const char* key)
{
    out += ",\"";
    out += key;
    out += "\":";
}

void AppendJson(std::string& out, const HistoryEvent& event)
{
    out += "{\"id\":";
    out += std::to_string(event.id);
    AppendJsonMember(out, "time");
    AppendJsonString(out, HistoryTimeText(event.time));
    AppendJsonMember(out, "kind");
    AppendJsonString(out, HistoryKindName(event.kind));
    AppendJsonMember(out, "address");
    AppendJsonString(out, event.address);
    AppendJsonMember(out, "serial");
    out += event.serial ? std::to_string(*event.serial) : "null";
    AppendJsonMember(out, "station");
    AppendJsonString(out, event.station);
    AppendJsonMember(out, "operator");
    AppendJsonString(out, event.operatorName);
    if (HasAcknowledgement(event)) {
        AppendJsonMember(out, "acknowledged");
        out += *event.acknowledged ? "true" : "false";
    }
    if (!event.outcome.empty()) {
        AppendJsonMember(out, "outcome");
        AppendJsonString(out, event.outcome);
    }
    if (event.kind == HistoryKind::Upload) {
        AppendJsonMember(out, "file");
        AppendJsonString(out, event.file);
        AppendJsonMember(out, "sha256");
        AppendJsonString(out, event.fileSha256);
        AppendJsonMember(out, "records");
        out += std::to_string(event.recordsSent);
        AppendJsonMember(out, "recordCount");
        out += std::to_string(event.recordCount);
    }
    out += '}';
}

} // namespace

std::string HistoryTimeText(HistoryTime time)
{
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    const int year = static_cast<int>(date.year());
    if (year >= 0 && year <= 9999) {
        // Digit by digit: the listing writes one per event, and printf's parsing of its format
        // would be a tenth of the listing's time.
        std::string text = "0000-00-00T00:00:00.000000Z";
        const auto put = [&text](std::size_t end, long long value) {
            for (std::size_t at = end; value > 0; value /= 10) {
                text[--at] = static_cast<char>('0' + value % 10);
            }
        };
        put(4, year);
        put(7, static_cast<unsigned>(date.month()));
        put(10, static_cast<unsigned>(date.day()));
        put(13, clock.hours().count());
        put(16, clock.minutes().count());
        put(19, clock.seconds().count());
        put(26, clock.subseconds().count());
        return text;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

std::size_t TerminalColumns(std::string_view text)
{
    if (PlainAscii(text)) {
        return text.size();
    }
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<CodePoint> point = Decode(text, at);
        columns += point && !Unshown(point->value) ? CharacterColumns(point->value) : 1;
        at += point ? point->length : 1;
    }
    return columns;
}

HistoryListing::HistoryListing(HistoryFormat format, std::function<void(std::string_view)> write)
    : m_format(format), m_write(std::move(write))
{
}

void HistoryListing::Start()
{
    m_started = true;
    switch (m_format) {
    case HistoryFormat::Json:
        m_write("[\n");
        break;
    case HistoryFormat::Csv:
        m_write("id,time,kind,address,serial,station,operator,acknowledged,outcome,file,sha256,"
                "records,recordCount\r\n");
        break;
    case HistoryFormat::Table: {
        m_text.clear();
        AppendTableLine(m_text, {kTableColumns[0].header, kTableColumns[1].header,
                                 kTableColumns[2].header, kTableColumns[3].header, "DETAIL"});
        m_write(m_text);
        break;
    }
    }
}

void HistoryListing::Add(const HistoryEvent& event)
{
    if (!m_started) {
        Start();
    }
    m_text.clear();
    switch (m_format) {
    case HistoryFormat::Json:
        m_text = m_empty ? "  " : ",\n  ";
        // Text as the store keeps it; a byte that is not UTF-8 (a host name from elsewhere)
        // becomes U+FFFD rather than ending the list.
        AppendJson(m_text, event);
        break;
    case HistoryFormat::Csv: {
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
            if (i > 0) {
                m_text += ',';
            }
            AppendCsvField(m_text, fields[i]);
        }
        m_text += "\r\n";
        break;
    }
    case HistoryFormat::Table: {
        const std::string id = std::to_string(event.id);
        const std::string time = TableTime(event.time);
        const std::string detail = Detail(event);
        AppendTableLine(m_text, {id, time, HistoryKindName(event.kind), event.address, detail});
        break;
    }
    }
    m_empty = false;
    m_write(m_text);
}

void HistoryListing::Finish()
{
    if (!m_started) {
        Start();
    }
    if (m_format == HistoryFormat::Json) {
        m_write(m_empty ? "]\n" : "\n]\n");
    }
}

std::string HistoryToText(const std::vector<HistoryEvent>& events, HistoryFormat format)
{
    std::string text;
    HistoryListing listing(format, [&text](std::string_view piece) { text += piece; });
    for (const HistoryEvent& event : events) {
        listing.Add(event);
    }
    listing.Finish();
    return text;
}

} // namespace mmp
