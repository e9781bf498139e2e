#pragma once
// The "Wait" window, shown while the link is being opened.

#include "auxwindow.h"
#include "ui_estconn.h"

class TForm8 : public AuxWindow
{
    Q_OBJECT
public:
    TForm8();

    void showWaiting();
    void hideWaiting();

private:
    Ui::TForm8 m_ui;
};
