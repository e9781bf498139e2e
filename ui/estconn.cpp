#include "estconn.h"

TForm8::TForm8()
{
    m_ui.setupUi(this);
    fixFrame();
}

void TForm8::showWaiting()
{
    show();
}

void TForm8::hideWaiting()
{
    hide();
}
