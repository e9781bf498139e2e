#include "estconn.h"

TForm8::TForm8(QWidget* mainWindow) : AuxWindow(mainWindow)
{
    ui.setupUi(this);
    FixFrame();
}
