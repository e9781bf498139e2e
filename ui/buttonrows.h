#pragma once
// The arrow keys on the window's buttons and check box. Qt lets the arrows on a button that is in
// no group act as Tab (Right, Down) and Shift+Tab (Left, Up), so that an arrow on the last button
// carries the focus round into "Serial No." with its text selected, where the next digit replaces
// the serial number. Here an arrow moves the focus only along the buttons of the same row (the
// same top edge), in the order of their places, and stops at the row's ends; Up and Down do
// nothing. Tab and Shift+Tab keep the tab order.

#include <QList>
#include <QObject>

class QAbstractButton;

class ButtonRows : public QObject
{
    Q_OBJECT
public:
    ButtonRows(QObject* parent, QList<QAbstractButton*> buttons);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The button the focus goes to from button, step -1 (left) or +1 (right); button itself at
    // the row's end.
    QAbstractButton* neighbour(QAbstractButton* button, int step) const;

    QList<QAbstractButton*> m_buttons;
};
