#include "inputbarrier.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <algorithm>

namespace {

bool isOperatorInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

} // namespace

InputBarrier::InputBarrier(std::initializer_list<const QWidget*> windows) : m_windows(windows)
{
}

void InputBarrier::raise()
{
    qApp->installEventFilter(this);
}

bool InputBarrier::eventFilter(QObject* watched, QEvent* event)
{
    if (isOperatorInput(event->type()) && watched->isWidgetType()) {
        const QWidget* window = static_cast<QWidget*>(watched)->window();
        if (std::find(m_windows.begin(), m_windows.end(), window) != m_windows.end()) {
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
