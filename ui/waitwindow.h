#pragma once
// The "Wait" window, shown while the link is being opened.

#include "auxwindow.h"
#include "ui_waitwindow.h"

class WaitWindow : public AuxWindow
{
    Q_OBJECT
public:
    WaitWindow();

    void showWaiting();
    void hideWaiting();

private:
    Ui::TForm8 m_ui;
};

// The window's form name, as its layout and object name give it.
using TForm8 = WaitWindow;
