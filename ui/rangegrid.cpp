#include "rangegrid.h"

#include "editmarks.h"
#include "files/strtoint.h"
#include "files/textcodec.h"
#include "record/paramfields.h"
#include "stringgrid.h"

#include <QComboBox>
#include <QPainter>
#include <QStringList>

namespace {

// The template holds the grid as it stands: every entry row, its heading column included.
static_assert(mmp::kTemplateRows == mmp::kRangeRows);
static_assert(mmp::kTemplateColumns == mmp::kRangeColumns + 1);

constexpr int kLongestEntry = 4; // characters in a cell
const QColor kInactiveText(128, 128, 128);

// Asked for every cell on every repaint: no error is made for a text that fails.
bool isValidRange(const QString& text)
{
    const std::optional<std::int32_t> value = mmp::TryStrToInt(text.toStdString());
    return value && mmp::IsRangeNumber(*value);
}

} // namespace

RangeGrid::RangeGrid(StringGrid& grid, QComboBox& activeCount)
    : m_grid(grid), m_activeCount(activeCount)
{
}

int RangeGrid::activeIndex() const
{
    return m_activeCount.currentIndex();
}

void RangeGrid::writeHeadings()
{
    for (int column = 1; column <= mmp::kRangeColumns; ++column) {
        m_grid.setCellText({.column = column, .row = 0},
                           QString::number(mmp::ColumnHeading(column)));
    }
    for (int row = 1; row <= mmp::kRangeRows; ++row) {
        m_grid.setCellText({.column = 0, .row = row}, QString::number(mmp::RowHeading(row)));
    }
}

void RangeGrid::fillCountSelector()
{
    QStringList counts;
    for (int count = 1; count <= mmp::kRangeEntries; ++count) {
        counts << QString::number(count);
    }
    m_activeCount.addItems(counts);
    m_activeCount.setCurrentIndex(0);
}

void RangeGrid::setEnabled(bool enabled)
{
    m_activeCount.setEnabled(enabled);
    m_grid.setEnabled(enabled);
}

void RangeGrid::drawCell(QPainter& painter, mmp::RangeCell cell, const QRect& rect) const
{
    const QPalette& palette = m_grid.palette();
    const auto textRect = [&](const QColor& brush, const QColor& pen, const QString& text) {
        painter.fillRect(rect, brush);
        painter.setClipRect(rect);
        painter.setFont(m_grid.font());
        painter.setPen(pen);
        const QFontMetrics metrics(painter.font());
        // Only what can show is laid out: every glyph is at least a pixel wide, so no more
        // characters than the cell has pixels reach it. A loaded template line of a megabyte
        // would otherwise cost a fraction of a second on every repaint.
        painter.drawText(QPoint(rect.left() + 2, rect.top() + 2 + metrics.ascent()),
                         text.left(rect.width()));
    };
    const QColor windowText = palette.color(QPalette::WindowText);
    if (cell.column == 0 || cell.row == 0) {
        textRect(palette.color(QPalette::Button), windowText, m_grid.cellText(cell));
        return;
    }
    const QColor background = palette.color(QPalette::Base);
    if (mmp::EntryOfCell(cell) > activeIndex()) {
        textRect(background, kInactiveText, QStringLiteral("N/A"));
        return;
    }
    const QString text = m_grid.cellText(cell);
    // Converted once for both looks: red when it is no range number, tinted when it would
    // change the meter's entry (a text that does not convert is not sent).
    const std::optional<std::int32_t> value = mmp::TryStrToInt(text.toStdString());
    const bool differs = m_meter && value &&
                         static_cast<std::uint8_t>(*value) !=
                             m_meter->RangeMap[static_cast<std::size_t>(mmp::EntryOfCell(cell))];
    textRect(differs ? EditMarks::kEdited : background,
             !text.isEmpty() && !(value && mmp::IsRangeNumber(*value)) ? QColor(Qt::red)
                                                                       : windowText,
             text);
}

void RangeGrid::filterKey(const QString& text, QChar& key)
{
    // The character's first byte in the meter's code page says whether it is a control.
    const std::string ansi = mmp::Utf8ToAnsi(QString(key).toStdString());
    const auto first = static_cast<unsigned char>(ansi.empty() ? 0 : ansi.front());
    if (first < 32 || first == 127) {
        return;
    }
    if (key < QLatin1Char('0') || key > QLatin1Char('9') || text.size() >= kLongestEntry) {
        key = QChar();
    }
}

bool RangeGrid::mayEdit(mmp::RangeCell cell) const
{
    return mmp::EntryOfCell(cell) <= activeIndex();
}

void RangeGrid::click()
{
    // Only the switch: the grid opens the editor after a click, never after a move, so that
    // the keys that move the current cell never put typing into a cell the operator did not
    // choose.
    m_grid.setEditingEnabled(mayEdit(m_grid.currentCell()));
}

void RangeGrid::repaint()
{
    m_grid.viewport()->repaint();
}

void RangeGrid::reset()
{
    for (int k = 0; k <= activeIndex() && k < mmp::kRangeEntries; ++k) {
        setEntryText(k, QString::number(k + 1));
    }
}

bool RangeGrid::check()
{
    for (int k = 0; k <= activeIndex() && k < mmp::kRangeEntries; ++k) {
        if (isValidRange(entryText(k))) {
            continue;
        }
        // Row first, then column: each move runs the editing rule. The bad cell is active, so
        // the rule, run once more for a cell that was current already, lets the editor open
        // there.
        const mmp::RangeCell cell = mmp::CellOfEntry(k);
        m_grid.setCurrentCell({.column = m_grid.currentCell().column, .row = cell.row});
        m_grid.setCurrentCell(cell);
        m_grid.setFocus();
        click();
        m_grid.showEditor();
        return false;
    }
    return true;
}

void RangeGrid::show(const mmp::ParamBlock& rec)
{
    m_activeCount.setCurrentIndex(rec.ActiveRangeCount < mmp::kRangeEntries
                                      ? rec.ActiveRangeCount - 1
                                      : mmp::kRangeEntries - 1);
    for (int k = 0; k < mmp::kRangeEntries; ++k) {
        setEntryText(k, QString::number(rec.RangeMap[static_cast<std::size_t>(k)]));
    }
    m_grid.viewport()->update();
}

void RangeGrid::collect(mmp::ParamBlock& rec) const
{
    rec.ActiveRangeCount = static_cast<std::uint8_t>(activeIndex() + 1);
    for (int k = 0; k <= activeIndex() && k < mmp::kRangeEntries; ++k) {
        // The check before sending keeps a cell that fails from coming here; should one, its
        // entry keeps what the record held.
        if (const auto value = mmp::TryStrToInt(entryText(k).toStdString())) {
            rec.RangeMap[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(*value);
        }
    }
}

void RangeGrid::markAgainst(const mmp::ParamBlock* meter)
{
    m_meter = meter != nullptr ? std::optional<mmp::ParamBlock>(*meter) : std::nullopt;
    // Sent as the selected index plus one: a meter's count beyond 180 shows "180" and differs.
    const bool countDiffers = m_meter && activeIndex() + 1 != m_meter->ActiveRangeCount;
    EditMarks::SetMark(
        &m_activeCount, countDiffers ? EditMarks::Mark::Edited : EditMarks::Mark::None,
        countDiffers ? QStringLiteral("The meter holds %1").arg(m_meter->ActiveRangeCount)
                     : QString());
    m_grid.viewport()->update();
}

mmp::RangeTemplate RangeGrid::toTemplate() const
{
    mmp::RangeTemplate tpl;
    tpl.selectedIndex = activeIndex();
    for (int row = 1; row <= mmp::kTemplateRows; ++row) {
        for (int column = 0; column < mmp::kTemplateColumns; ++column) {
            tpl.cell(column, row) = m_grid.cellText({.column = column, .row = row}).toStdString();
        }
    }
    return tpl;
}

void RangeGrid::load(const mmp::RangeTemplate& tpl)
{
    const bool inRange = tpl.selectedIndex >= 0 && tpl.selectedIndex < mmp::kRangeEntries;
    m_activeCount.setCurrentIndex(inRange ? tpl.selectedIndex : -1);
    for (int row = 1; row <= mmp::kTemplateRows; ++row) {
        for (int column = 0; column < mmp::kTemplateColumns; ++column) {
            m_grid.setCellText({.column = column, .row = row},
                               QString::fromStdString(tpl.cell(column, row)));
        }
    }
    m_grid.viewport()->update();
}

QString RangeGrid::entryText(int k) const
{
    return m_grid.cellText(mmp::CellOfEntry(k));
}

void RangeGrid::setEntryText(int k, const QString& text)
{
    m_grid.setCellText(mmp::CellOfEntry(k), text);
}
