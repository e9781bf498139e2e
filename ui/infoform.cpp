#include "infoform.h"

TForm5::TForm5()
{
    m_ui.setupUi(this);
    fixFrame();
    connect(m_ui.Button4, &QPushButton::clicked, this, &TForm5::Button4Click);
}

void TForm5::showSearching()
{
    m_ui.Button4->setEnabled(true);
    setWindowTitle(QStringLiteral("Searching...."));
    show();
}

void TForm5::hideSearching()
{
    setResult(QDialog::Rejected);
    hide();
}

void TForm5::Button4Click()
{
    m_ui.Button4->setEnabled(false);
    emit cancelClicked();
}
