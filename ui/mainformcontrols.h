#pragma once
// The main window's controls as its layout file makes them, in the window's fonts, with what
// the layout cannot state: faces by pixel height, the brand strip's colours and addresses,
// labels sized to their texts.

#include "parametereditor.h"
#include "ui_mainform.h"

#include <QString>

struct MainFormControls : Ui::TForm4
{
    // Short enough that each, with its blank, fits its place in the brand strip in the fallback
    // font, with a gap between the two; names reserved for testing, so a click reaches no one
    // else's site or mailbox.
    static const QString kWebAddress;
    static const QString kMailAddress;

    explicit MainFormControls(QWidget* window);

    // The parameter editor's share of them.
    ParameterEditor::Controls editorControls() const;
};
