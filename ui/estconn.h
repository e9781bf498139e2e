#pragma once
// The "Wait" window, shown while the link is being opened.

#include "auxwindow.h"
#include "ui_estconn.h"

class TForm8 : public AuxWindow
{
    Q_OBJECT
public:
    explicit TForm8(QWidget* mainWindow);
    Ui::TForm8 ui;
};
