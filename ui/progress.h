#pragma once
// The upload's progress window.

#include "auxwindow.h"
#include "ui_progress.h"

class TForm7 : public AuxWindow
{
    Q_OBJECT
public:
    TForm7();

    // An upload of the file at path was asked for: "Uploading file: " and the path.
    void prepareUpload(const QString& path);
    // The bar at 0 of recordCount, shown (not modally).
    void beginUpload(int recordCount);
    // The bar one record on.
    void stepUpload();
    void endUpload();

private:
    Ui::TForm7 m_ui;
};
