#pragma once
// The upload's progress window.

#include "auxwindow.h"
#include "ui_progress.h"

class TForm7 : public AuxWindow
{
    Q_OBJECT
public:
    explicit TForm7(QWidget* mainWindow);
    Ui::TForm7 ui;
};
