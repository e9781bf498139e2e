#include "rangetemplate.h"

#include "fileio.h"
#include "strtoint.h"
#include "textcodec.h"

namespace mmp {

std::string FormatRangeTemplate(const RangeTemplate& tpl)
{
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
