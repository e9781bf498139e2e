#include "selector.h"

#include "narrowcombostyle.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QWheelEvent>

Selector::Selector(QWidget* parent) : QComboBox(parent)
{
    setStyle(NarrowComboStyle::shared());
    // Qt's own policy lets the wheel give a selector the focus and then turn it: a value the
    // next "Send parameters" writes would change under a pointer passing over it.
    setFocusPolicy(Qt::StrongFocus);
}

void Selector::changeEvent(QEvent* event)
{
    // A change of font or style makes QComboBox build its list at once, to hand them on: ten
    // selectors given their look as the window is made cost a tenth of its making. A list made
    // later, on the first click, picks up the selector's style and font by itself (it is a
    // window that follows its parent), and the selectors' size is the layout's, never their
    // size hint's.
    const bool look = event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange;
    if (look && findChild<QAbstractItemView*>() == nullptr) {
        QWidget::changeEvent(event);
        return;
    }
    QComboBox::changeEvent(event);
}

void Selector::wheelEvent(QWheelEvent* event)
{
    if (!hasFocus()) {
        event->ignore(); // on to the parent, as a scroll
        return;
    }
    QComboBox::wheelEvent(event);
}
