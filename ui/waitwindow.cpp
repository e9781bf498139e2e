/*
 * Builds the window from its form once, then only shows or hides it.
 */
#include "waitwindow.h"

WaitWindow::WaitWindow()
{
    m_ui.setupUi(this);
    fixFrame();
}

void WaitWindow::showWaiting()
{
    show();
}

void WaitWindow::hideWaiting()
{
    hide();
}
