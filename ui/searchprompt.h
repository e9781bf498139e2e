#pragma once
// The search prompt, shown while the worker searches for the meter.

#include "auxwindow.h"
#include "ui_searchprompt.h"

class SearchPrompt : public AuxWindow
{
    Q_OBJECT
public:
    SearchPrompt();

    // Cancel enabled again, the title "Searching....", shown (not modally) and active, so that
    // the keyboard reaches Cancel.
    void showSearching();
    // Ends as cancelled and hides.
    void hideSearching();

    // Escape and the window manager's close do what Cancel does, once.
    void reject() override;

signals:
    // Cancel was clicked; it has disabled itself.
    void cancelClicked();

private:
    void Button4Click();

    Ui::TForm5 m_ui;
};

// The window's form name, as its layout and object name give it.
using TForm5 = SearchPrompt;
