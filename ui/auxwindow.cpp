#include "auxwindow.h"

#include <QCloseEvent>
#include <QShowEvent>
#include <QWindow>

AuxWindow::AuxWindow()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    // No parent widget: the main window disables itself while some of these show, and a child
    // window would be disabled with it. The window system learns whose windows these are from
    // the transient parent set in showEvent instead.
}

void AuxWindow::serve(QWidget& mainWindow)
{
    m_mainWindow = &mainWindow;
    setFont(mainWindow.font());
    mainWindow.installEventFilter(this);
}

void AuxWindow::fixFrame()
{
    setFixedSize(size());
}

void AuxWindow::showEvent(QShowEvent* event)
{
    if (m_mainWindow != nullptr) {
        // Transient for the main window, so that a window manager keeps this one above it
        // (a click on the main window would otherwise raise it over this one) and places it
        // with it. Without it Qt names its hidden client-leader window, which no window manager
        // stacks. Set on each show: the native window exists by now, it is mapped only after
        // this event, and the main window's own is made when the main window is first shown.
        if (QWindow* main = m_mainWindow->windowHandle(); main != nullptr) {
            windowHandle()->setTransientParent(main);
        }
        // Client area over client area: before its first show no window knows the frame the
        // window manager will give it, and both get the same one.
        QRect area = rect();
        area.moveCenter(m_mainWindow->geometry().center());
        setGeometry(area);
    }
    QDialog::showEvent(event);
}

void AuxWindow::closeEvent(QCloseEvent* event)
{
    reject();
    event->ignore();
}

bool AuxWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A click on the disabled main window activates it, and the keys would go nowhere: as
    // Windows hands a disabled owner's activation to its enabled owned window, this one takes
    // it, so that Escape and Enter still reach it.
    if (watched == m_mainWindow && event->type() == QEvent::WindowActivate && isVisible() &&
        !m_mainWindow->isEnabled()) {
        activateWindow();
    }
    return QDialog::eventFilter(watched, event);
}
