#pragma once
// The upload's progress window: the file, the bar, and under it how many records the meter has
// taken and about how long the rest will take.

#include "auxwindow.h"
#include "ui_progresswindow.h"

#include <chrono>
#include <functional>

class ProgressWindow : public AuxWindow
{
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // now: the clock of the estimate (tests set their own).
    explicit ProgressWindow(Clock now = &std::chrono::steady_clock::now);

    // An upload of the file at path was asked for: "Uploading file: " and the path.
    void prepareUpload(const QString& path);
    // The bar at 0 of recordCount, "0 of N records", shown (not modally).
    void beginUpload(int recordCount);
    // The bar one record on; the count and the time left follow it.
    void stepUpload();
    void endUpload();

private:
    void showCount();

    Ui::TForm7 m_ui;
    Clock m_now;
    std::chrono::steady_clock::time_point m_started;
};

// The window's form name, as its layout and object name give it.
using TForm7 = ProgressWindow;
