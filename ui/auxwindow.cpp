#include "auxwindow.h"

#include <QCloseEvent>
#include <QShowEvent>

AuxWindow::AuxWindow()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    // No parent widget: the main window disables itself while some of these show, and a child
    // window would be disabled with it.
}

void AuxWindow::serve(QWidget& mainWindow)
{
    m_mainWindow = &mainWindow;
    setFont(mainWindow.font());
}

void AuxWindow::fixFrame()
{
    setFixedSize(size());
}

void AuxWindow::showEvent(QShowEvent* event)
{
    if (m_mainWindow != nullptr) {
        const QRect frame = m_mainWindow->frameGeometry();
        move(frame.center() - rect().center());
    }
    QDialog::showEvent(event);
}

void AuxWindow::closeEvent(QCloseEvent* event)
{
    event->ignore();
}
