#include "progress.h"

TForm7::TForm7(QWidget* mainWindow) : AuxWindow(mainWindow)
{
    ui.setupUi(this);
    FixFrame();
}
