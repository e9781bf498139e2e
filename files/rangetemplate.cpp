#include "rangetemplate.h"

#include "fileio.h"
#include "strtoint.h"
#include "textcodec.h"

namespace mmp {
namespace {

std::string UnwritableCellMessage(int column, int row)
{
    // Named as the operator finds the cell: entry k is in the row headed k - k mod 20.
    const std::string cell =
        column == 0 ? "the heading of row " + std::to_string(row)
                    : "the text of range entry " + std::to_string(EntryOfCell({column, row}));
    return "Cannot save the template: " + cell +
           " holds a line break, and the file would not load back as written.";
}

} // namespace

UnwritableCellError::UnwritableCellError(int column, int row)
    : std::runtime_error(UnwritableCellMessage(column, row)), m_column(column), m_row(row)
{
}

std::string FormatRangeTemplate(const RangeTemplate& tpl)
{
    // The reader's line breaks, and nothing else, would change what comes back.
    for (int row = 1; row <= kTemplateRows; ++row) {
        for (int column = 0; column < kTemplateColumns; ++column) {
            if (tpl.cell(column, row).find_first_of("\r\n") != std::string::npos) {
                throw UnwritableCellError(column, row);
            }
        }
    }
    std::string out = "\xEF\xBB\xBF";
    out += std::to_string(tpl.selectedIndex);
    out += "\r\n";
    for (const std::string& text : tpl.cells) {
        out += text;
        out += "\r\n";
    }
    return out;
}

RangeTemplate ParseRangeTemplate(std::string bytes)
{
    const std::string text = DecodeText(std::move(bytes), TextEncoding::Utf8);
    LineReader reader(text);
    std::string_view line;
    // Past the end of the file, lines read as empty.
    const auto next = [&]() -> std::string_view { return reader.Next(line) ? line : ""; };
    RangeTemplate tpl;
    tpl.selectedIndex = StrToInt(next());
    for (std::string& cell : tpl.cells) {
        cell = next();
    }
    return tpl;
}

void SaveRangeTemplate(const std::filesystem::path& path, const RangeTemplate& tpl)
{
    ReplaceFile(path, FormatRangeTemplate(tpl));
}

RangeTemplate LoadRangeTemplate(const std::filesystem::path& path)
{
    return ParseRangeTemplate(ReadFileBytes(path));
}

} // namespace mmp
