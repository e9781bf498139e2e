#pragma once
// The range-mapping grid: the 180 entries of the record's range map in the string grid
// StringGrid1, and how many of them are in use, chosen in ComboBox10. The first N entries in
// reading order are active and take an editor; the others show "N/A". The grid's cells are
// the only copy of the table in the window.

#include "files/rangetemplate.h"
#include "record/paramblock.h"
#include "record/paramfields.h"

#include <QString>
#include <optional>

class QComboBox;
class QPainter;
class QRect;
class StringGrid;

class RangeGrid
{
public:
    RangeGrid(StringGrid& grid, QComboBox& activeCount);

    // ComboBox10's selected index: the number of active entries minus one, -1 for none.
    int activeIndex() const;

    // The window's creation: the headings ("0".."9" twice along the top, 0, 20 .. 160 down
    // the side), then "1".."180" in ComboBox10 with "1" selected.
    void writeHeadings();
    void fillCountSelector();
    // The two looks: the grid and ComboBox10.
    void setEnabled(bool enabled);

    // Paints one cell: headings plain, inactive entries "N/A" in grey, an active entry's text
    // red when it is there and no number 1..180.
    void drawCell(QPainter& painter, mmp::RangeCell cell, const QRect& rect) const;
    // A character typed into the grid or its editor, text being the cell's text before it:
    // controls pass, anything but a digit is swallowed (key set to 0), and so is a fifth
    // character.
    static void filterKey(const QString& text, QChar& key);
    // Whether an editor may open on the entry cell now.
    bool mayEdit(mmp::RangeCell cell) const;
    // The editing rule, on a click on an entry cell or any move of the current cell: an
    // inactive cell switches editing off, an active one switches it on (a click then opens the
    // editor there; a move opens none).
    void click();
    // The active count changed: every cell shows at once what it now is.
    void repaint();
    // The active entries read 1..N; the others keep their texts.
    void reset();
    // The check before sending: true when every active cell holds a number 1..180, else the
    // first bad cell becomes current, with the grid focused and the editor open on it, and the
    // result is false.
    bool check();

    // The record's share: ActiveRangeCount in ComboBox10 (a count beyond 180 shows "180", 0
    // no selection), all 180 entries in their cells.
    void show(const mmp::ParamBlock& rec);
    // ActiveRangeCount from ComboBox10, and the active entries from their cells; the entries
    // beyond keep what the record held.
    void collect(mmp::ParamBlock& rec) const;

    // What the meter holds, or nothing: an active entry that would change it is painted on a
    // tint, and ComboBox10 is marked when the count would. Repaints at once.
    void markAgainst(const mmp::ParamBlock* meter);

    // The template file's share: ComboBox10's index and the cells of rows 1..9, headings
    // included, exactly as they stand.
    mmp::RangeTemplate toTemplate() const;
    // An index outside 0..179 leaves ComboBox10 without a selection.
    void load(const mmp::RangeTemplate& tpl);

private:
    QString entryText(int k) const;
    void setEntryText(int k, const QString& text);

    StringGrid& m_grid;
    QComboBox& m_activeCount;
    std::optional<mmp::ParamBlock> m_meter;
};
