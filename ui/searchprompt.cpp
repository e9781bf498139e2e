#include "searchprompt.h"

SearchPrompt::SearchPrompt()
{
    m_ui.setupUi(this);
    fixFrame();
    connect(m_ui.Button4, &QPushButton::clicked, this, &SearchPrompt::Button4Click);
}

void SearchPrompt::showSearching()
{
    m_ui.Button4->setEnabled(true);
    setWindowTitle(QStringLiteral("Searching...."));
    show();
    // The main window disables itself behind this one; the keys go here, to Cancel.
    activateWindow();
    m_ui.Button4->setFocus(Qt::ActiveWindowFocusReason);
}

void SearchPrompt::hideSearching()
{
    setResult(QDialog::Rejected);
    hide();
}

void SearchPrompt::reject()
{
    // As Cancel, unless Cancel was pressed already: a disabled button takes no click, and the
    // search ends at its next pause all the same.
    m_ui.Button4->click();
}

void SearchPrompt::Button4Click()
{
    m_ui.Button4->setEnabled(false);
    emit cancelClicked();
}
