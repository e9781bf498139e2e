#pragma once
// The range-mapping template file: the active-range selector's index and the texts of the
// range grid's rows 1..9, columns 0..20 (the row headings included), one per line.

#include "record/paramfields.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mmp {

// The range grid's shape, with the headings' column 0 that the file holds too.
inline constexpr int kTemplateRows = kRangeRows;           // grid rows 1..9
inline constexpr int kTemplateColumns = kRangeColumns + 1; // grid columns 0..20
inline constexpr std::size_t kTemplateCells = kTemplateRows * kTemplateColumns;

struct RangeTemplate
{
    int selectedIndex = -1; // the number of active ranges minus one; -1 for no selection
    std::array<std::string, kTemplateCells> cells; // UTF-8, exactly as the grid holds them

    // column 0..20, row 1..9
    std::string& cell(int column, int row) { return cells[Index(column, row)]; }
    const std::string& cell(int column, int row) const { return cells[Index(column, row)]; }

private:
    static std::size_t Index(int column, int row)
    {
        return static_cast<std::size_t>((row - 1) * kTemplateColumns + column);
    }
};

// A cell text holding CR or LF, which the reader would take for two lines and so shift every
// later cell: a template is written only when it loads back as written.
class UnwritableCellError : public std::runtime_error
{
public:
    UnwritableCellError(int column, int row);
    int column() const { return m_column; }
    int row() const { return m_row; }

private:
    int m_column;
    int m_row;
};

// UTF-8 with its mark, 190 lines, every one ended by CR LF. Throws UnwritableCellError.
std::string FormatRangeTemplate(const RangeTemplate& tpl);
// Throws ConversionError when the first line is not a number; missing lines read as empty.
RangeTemplate ParseRangeTemplate(std::string bytes);

// Throws UnwritableCellError or FileError; the old file stays as it was when the save fails.
void SaveRangeTemplate(const std::filesystem::path& path, const RangeTemplate& tpl);
// Throws FileError or ConversionError.
RangeTemplate LoadRangeTemplate(const std::filesystem::path& path);

} // namespace mmp
