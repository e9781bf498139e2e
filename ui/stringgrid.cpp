#include "stringgrid.h"

#include "inputfilter.h"
#include "record/paramfields.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <array>

namespace {

constexpr int kColumns = mmp::kRangeColumns + 1;
constexpr int kRows = mmp::kRangeRows + 1;
// 30 x 18 pixels of cell plus the one-pixel line between cells.
constexpr int kColumnPitch = 31;
constexpr int kRowPitch = 19;
constexpr int kFrameWidth = 2; // of the current cell's frame, in pixels

mmp::RangeCell cellOf(const QModelIndex& index)
{
    return {.column = index.column(), .row = index.row()};
}

bool isHeading(const QModelIndex& index)
{
    return index.isValid() && (index.row() == 0 || index.column() == 0);
}

// Every way the current cell can move (a click, a key, the program) ends here: a heading is
// refused whichever of them asks.
class EntrySelectionModel : public QItemSelectionModel
{
public:
    using QItemSelectionModel::QItemSelectionModel;

    void setCurrentIndex(const QModelIndex& index, SelectionFlags command) override
    {
        if (!isHeading(index)) {
            QItemSelectionModel::setCurrentIndex(index, command);
        }
    }
};

} // namespace

// The cells' texts, row by row, and nothing else per cell.
class StringGridModel : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : kRows;
    }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : kColumns;
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) {
            return {};
        }
        return text(index.column(), index.row());
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (!index.isValid() || role != Qt::EditRole) {
            return false;
        }
        setText(index.column(), index.row(), value.toString());
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (isHeading(index)) {
            return Qt::ItemIsEnabled; // never current, never edited
        }
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    }

    const QString& text(int column, int row) const { return m_texts[cell(column, row)]; }

    void setText(int column, int row, const QString& text)
    {
        m_texts[cell(column, row)] = text;
        const QModelIndex changed = index(row, column);
        emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::EditRole});
    }

private:
    static std::size_t cell(int column, int row)
    {
        return static_cast<std::size_t>(row * kColumns + column);
    }

    std::array<QString, kRows * kColumns> m_texts;
};

class StringGridDelegate : public QStyledItemDelegate
{
public:
    explicit StringGridDelegate(StringGrid* grid) : QStyledItemDelegate(grid), m_grid(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        if (m_grid->m_rules.drawCell) {
            painter->save();
            m_grid->m_rules.drawCell(*painter, cellOf(index), option.rect);
            painter->restore();
        }
        // The cell the keys act on: the view marks it only while the grid has the focus.
        if (option.state.testFlag(QStyle::State_HasFocus)) {
            const QRect& r = option.rect;
            const QColor frame = option.palette.color(QPalette::Highlight);
            painter->fillRect(r.left(), r.top(), r.width(), kFrameWidth, frame);
            painter->fillRect(r.left(), r.bottom() - kFrameWidth + 1, r.width(), kFrameWidth,
                              frame);
            painter->fillRect(r.left(), r.top(), kFrameWidth, r.height(), frame);
            painter->fillRect(r.right() - kFrameWidth + 1, r.top(), kFrameWidth, r.height(), frame);
        }
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override
    {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        editor->setFont(m_grid->font());
        new InputFilter(editor, [grid = m_grid](const QString& text, QChar& key) {
            if (grid->m_rules.keyPress) {
                grid->m_rules.keyPress(text, key);
            }
        });
        // The cell follows the editor as the operator types, as the painter and the key
        // filter expect.
        connect(editor, &QLineEdit::textEdited, this,
                [this, editor] { emit const_cast<StringGridDelegate*>(this)->commitData(editor); });
        m_grid->m_editor = editor;
        m_grid->m_edited = index;
        m_grid->m_textBeforeEditing = m_grid->cellText(cellOf(index));
        return editor;
    }

private:
    StringGrid* m_grid;
};

StringGrid::StringGrid(QWidget* parent) : QTableView(parent), m_model(new StringGridModel(this))
{
    // Hidden before there are sections to measure: a header that measures them loads a font
    // the grid never shows.
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setDefaultSectionSize(kColumnPitch);
    verticalHeader()->setDefaultSectionSize(kRowPitch);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    setItemDelegate(new StringGridDelegate(this));
    setModel(m_model);
    QItemSelectionModel* builtIn = selectionModel();
    setSelectionModel(new EntrySelectionModel(m_model, this));
    delete builtIn;
    setEditingEnabled(true);
    setCurrentCell({.column = 1, .row = 1});
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (!isHeading(index)) {
            click();
            showEditor();
        }
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) {
                if (current.isValid() && !isHeading(current) && current != previous) {
                    click();
                }
            });
}

int StringGrid::columnCount() const
{
    return kColumns;
}

int StringGrid::rowCount() const
{
    return kRows;
}

QString StringGrid::cellText(mmp::RangeCell cell) const
{
    return m_model->text(cell.column, cell.row);
}

void StringGrid::setCellText(mmp::RangeCell cell, const QString& text)
{
    m_model->setText(cell.column, cell.row, text);
}

mmp::RangeCell StringGrid::currentCell() const
{
    return cellOf(currentIndex());
}

void StringGrid::setCurrentCell(mmp::RangeCell cell)
{
    setCurrentIndex(m_model->index(cell.row, cell.column));
}

void StringGrid::setEditingEnabled(bool on)
{
    m_editing = on;
    // A click opens the editor through the click rule, at once: Qt's own trigger for a click
    // on the current cell waits out a double click first, and holds off any other opening
    // meanwhile.
    setEditTriggers(on ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed
                       : QAbstractItemView::NoEditTriggers);
}

void StringGrid::showEditor()
{
    if (m_editing && !editorOpen()) {
        edit(currentIndex());
    }
}

QString StringGrid::currentText() const
{
    if (auto* editor = qobject_cast<QLineEdit*>(m_editor)) {
        return editor->text();
    }
    const QModelIndex current = currentIndex();
    return current.isValid() ? cellText(cellOf(current)) : QString();
}

void StringGrid::click()
{
    if (m_rules.cellClick) {
        m_rules.cellClick();
    }
}

QModelIndex StringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // The headings are never the current cell.
    QModelIndex next = QTableView::moveCursor(action, modifiers);
    if (isHeading(next)) {
        return m_model->index(std::max(next.row(), 1), std::max(next.column(), 1));
    }
    return next;
}

bool StringGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    // The item view opens editors on its own (a typed key, a double click); the owner's rule
    // decides for each of them.
    if (isHeading(index) ||
        (m_rules.mayEdit && index.isValid() && !m_rules.mayEdit(cellOf(index)))) {
        return false;
    }
    const bool fresh = !editorOpen();
    if (!QTableView::edit(index, trigger, event)) {
        return false;
    }
    // A fresh editor holds the cell's text selected, so that a typed character takes its
    // place; F2 is the key for changing the text itself.
    auto* editor = qobject_cast<QLineEdit*>(m_editor);
    if (fresh && trigger == EditKeyPressed && editorOpen() && editor != nullptr) {
        editor->end(false);
    }
    return true;
}

void StringGrid::keyboardSearch(const QString&)
{
    // Qt's type-ahead would jump to a cell starting with the typed digits and open an editor
    // there: typed characters never move the current cell here.
}

bool StringGrid::filterKey(QKeyEvent* event)
{
    if (!m_rules.keyPress) {
        return false;
    }
    // A key may carry several characters; each must pass, as it would in the editor.
    QString text = currentText();
    for (QChar key : event->text()) {
        m_rules.keyPress(text, key);
        if (key.isNull()) {
            return true;
        }
        text += key;
    }
    return false;
}

void StringGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    switch (hint) {
    case QAbstractItemDelegate::RevertModelCache: // Escape
        if (m_edited.isValid() && editor == m_editor) {
            setCellText(cellOf(m_edited), m_textBeforeEditing);
        }
        QTableView::closeEditor(editor, hint);
        return;
    case QAbstractItemDelegate::EditNextItem:
    case QAbstractItemDelegate::EditPreviousItem: {
        // Tab and Shift+Tab in the editor (the text is committed by now): on to the next cell
        // as an arrow goes, with no editor there. Qt would open one.
        QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
        setCurrentIndex(moveCursor(
            hint == QAbstractItemDelegate::EditNextItem ? MoveNext : MovePrevious, Qt::NoModifier));
        return;
    }
    default:
        QTableView::closeEditor(editor, hint);
    }
}

void StringGrid::keyPressEvent(QKeyEvent* event)
{
    if (filterKey(event)) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}
