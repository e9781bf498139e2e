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
    // The main window disables itself behind this one; the keys go here, to Cancel.
    activateWindow();
    m_ui.Button4->setFocus(Qt::ActiveWindowFocusReason);
}

void TForm5::hideSearching()
{
    setResult(QDialog::Rejected);
    hide();
}

void TForm5::reject()
{
    // As Cancel, unless Cancel was pressed already: a disabled button takes no click, and the
    // search ends at its next pause all the same.
    m_ui.Button4->click();
}

void TForm5::Button4Click()
{
    m_ui.Button4->setEnabled(false);
    emit cancelClicked();
}
