#pragma once
// The range grid's widget: a string grid of fixed-size cells, one heading row over the range
// map's rows and one heading column before its columns. The owner decides how each cell is
// painted, which typed characters pass, which cells take an editor and what a click on a cell
// does; the grid only keeps the texts, the current cell and whether cells may be edited. Only
// a click and the navigation keys move the current cell, never onto a heading.

#include <QPointer>
#include <QTableView>
#include <functional>

class StringGridModel;

class StringGrid : public QTableView
{
    Q_OBJECT
public:
    explicit StringGrid(QWidget* parent = nullptr);

    int columnCount() const;
    int rowCount() const;
    QString cellText(int column, int row) const;
    void setCellText(int column, int row, const QString& text);

    int currentColumn() const { return currentIndex().column(); }
    int currentRow() const { return currentIndex().row(); }
    // Moves the current cell as a click would; a heading is refused.
    void setCurrentCell(int row, int column);

    // goEditing: whether cells may be edited at all.
    bool editingEnabled() const { return m_editing; }
    void setEditingEnabled(bool on);
    // Opens the in-place editor on the current cell.
    void showEditor();
    bool editorOpen() const { return state() == QAbstractItemView::EditingState; }
    // The current cell's text, as the in-place editor has it while it is open.
    QString currentText() const;

    // What the owner decides; each may be left empty.
    struct Rules
    {
        std::function<void(QPainter&, int column, int row, const QRect&)> drawCell;
        // The key filter: text is the cell's text the character would join; setting the
        // character to 0 swallows it. Every character reaching the in-place editor passes it.
        std::function<void(const QString& text, QChar&)> keyPress;
        // Whether the entry cell may take an editor now; asked whenever one would open.
        std::function<bool(int column, int row)> mayEdit;
        // A click on an entry cell, or any move of the current cell.
        std::function<void()> cellClick;
    };
    void setRules(Rules rules) { m_rules = std::move(rules); }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    using QTableView::edit;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class StringGridDelegate;
    bool filterKey(QKeyEvent* event); // true when the key was swallowed
    void click();

    StringGridModel* m_model;
    Rules m_rules;
    bool m_editing = true;
    QPointer<QWidget> m_editor; // the open in-place editor, if any
};
