#pragma once
// The main window's three file dialogs, OpenDialog1 (a data file), OpenDialog2 and SaveDialog1
// (a range template): Qt's own dialog, with the suffix's files in any case.

#include <QString>

class QWidget;

class FileDialogs
{
public:
    enum class Kind
    {
        OpenData,
        OpenTemplate,
        SaveTemplate,
    };

    explicit FileDialogs(QWidget& window);

    // The operator's choice of a file; empty when the dialog was cancelled.
    QString choose(Kind kind) const;

private:
    QWidget& m_window;
};
