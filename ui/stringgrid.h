#pragma once
// The range grid's widget: a string grid of fixed-size cells, one heading row over the range
// map's rows and one heading column before its columns. The owner decides how each cell is
// painted, which typed characters pass, which cells take an editor and what a click on a cell
// does; the grid only keeps the texts, the current cell and whether cells may be edited. Only
// a click and the navigation keys move the current cell, never onto a heading.
//
// The keys work as in a spreadsheet. Without an open editor the arrow keys move the current
// cell and open nothing; a typed character opens the editor on the current cell in place of
// its text, F2 opens it on the text, and a click on a cell opens it there. In the open editor
// Enter keeps the text, Escape puts back the text the cell had, and Up, Down, Tab and Shift+Tab
// keep the text and move on without opening an editor on the next cell. While the grid has
// the focus its current cell is framed in the highlight colour, over whatever the owner paints.

#include "record/paramfields.h"

#include <QPointer>
#include <QTableView>
#include <functional>

class StringGridModel;

class StringGrid : public QTableView
{
    Q_OBJECT
public:
    explicit StringGrid(QWidget* parent = nullptr);

    // Cells are named as the range map's grid names them, the headings being column 0 and
    // row 0: one type for every cell, so that no call can swap a column and a row.
    int columnCount() const;
    int rowCount() const;
    QString cellText(mmp::RangeCell cell) const;
    void setCellText(mmp::RangeCell cell, const QString& text);

    mmp::RangeCell currentCell() const;
    // Moves the current cell as a click would; a heading is refused.
    void setCurrentCell(mmp::RangeCell cell);

    // goEditing: whether cells may be edited at all.
    bool editingEnabled() const { return m_editing; }
    void setEditingEnabled(bool on);
    // Opens the in-place editor on the current cell, if cells may be edited.
    void showEditor();
    bool editorOpen() const { return state() == QAbstractItemView::EditingState; }
    // The current cell's text, as the in-place editor has it while it is open.
    QString currentText() const;

    // What the owner decides; each may be left empty.
    struct Rules
    {
        std::function<void(QPainter&, mmp::RangeCell, const QRect&)> drawCell;
        // The key filter: text is the cell's text the character would join; setting the
        // character to 0 swallows it. Every character reaching the in-place editor passes it.
        std::function<void(const QString& text, QChar&)> keyPress;
        // Whether the entry cell may take an editor now; asked whenever one would open.
        std::function<bool(mmp::RangeCell)> mayEdit;
        // A click on an entry cell, or any move of the current cell. After a click, the grid
        // opens the editor on the cell if editing is then on; a move opens none.
        std::function<void()> cellClick;
    };
    void setRules(Rules rules) { m_rules = std::move(rules); }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    using QTableView::edit;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    friend class StringGridDelegate;
    bool filterKey(QKeyEvent* event); // true when the key was swallowed
    void click();

    StringGridModel* m_model;
    Rules m_rules;
    bool m_editing = true;
    QPointer<QWidget> m_editor; // the open in-place editor, if any
    // The cell the editor was opened on and its text then, for Escape to put back: the cell
    // follows the editor as the operator types.
    QPersistentModelIndex m_edited;
    QString m_textBeforeEditing;
};
