#include "infoform.h"

TForm5::TForm5(QWidget* mainWindow) : AuxWindow(mainWindow)
{
    ui.setupUi(this);
    FixFrame();
    connect(ui.Button4, &QPushButton::clicked, this, &TForm5::Button4Click);
}

void TForm5::Button4Click()
{
    ui.Button4->setEnabled(false);
    emit cancelSearch();
}
