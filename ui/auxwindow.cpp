#include "auxwindow.h"

#include <QCloseEvent>
#include <QShowEvent>

AuxWindow::AuxWindow(QWidget* mainWindow)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_mainWindow(mainWindow)
{
    // No parent widget: the main window disables itself while some of these show, and a child
    // window would be disabled with it.
}

void AuxWindow::FixFrame()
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
