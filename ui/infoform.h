#pragma once
// The search prompt, shown while the worker searches for the meter.

#include "auxwindow.h"
#include "ui_infoform.h"

class TForm5 : public AuxWindow
{
    Q_OBJECT
public:
    explicit TForm5(QWidget* mainWindow);
    Ui::TForm5 ui;

signals:
    void cancelSearch();

private:
    void Button4Click();
};
