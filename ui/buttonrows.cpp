#include "buttonrows.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <algorithm>

ButtonRows::ButtonRows(QObject* parent, QList<QAbstractButton*> buttons)
    : QObject(parent), m_buttons(std::move(buttons))
{
    for (QAbstractButton* button : m_buttons) {
        button->installEventFilter(this);
    }
}

bool ButtonRows::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* button = static_cast<QAbstractButton*>(watched);
    switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Left:
        neighbour(button, -1)->setFocus(Qt::BacktabFocusReason);
        return true;
    case Qt::Key_Right:
        neighbour(button, +1)->setFocus(Qt::TabFocusReason);
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        return true;
    default:
        return false;
    }
}

QAbstractButton* ButtonRows::neighbour(QAbstractButton* button, int step) const
{
    QList<QAbstractButton*> row;
    for (QAbstractButton* other : m_buttons) {
        const bool takesFocus =
            other->isEnabled() && other->isVisible() && (other->focusPolicy() & Qt::TabFocus) != 0;
        if (other->y() == button->y() && (other == button || takesFocus)) {
            row << other;
        }
    }
    std::sort(row.begin(), row.end(),
              [](const QAbstractButton* a, const QAbstractButton* b) { return a->x() < b->x(); });
    const qsizetype at = row.indexOf(button) + step;
    return at >= 0 && at < row.size() ? row[at] : button;
}
