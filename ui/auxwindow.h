#pragma once
// The look the small windows share: a fixed frame with a title and no title-bar buttons, the
// main window's font, centred over the main window when shown and kept in front of it. Only
// the program shows and hides them, through their verbs.

#include <QDialog>

class AuxWindow : public QDialog
{
    Q_OBJECT
public:
    AuxWindow();

    // The main window these windows serve: they take its font, show centred over it and stay
    // in front of it; while it is disabled behind one of them, that one takes its activation.
    void serve(QWidget& mainWindow);

    // Escape, and a close that the window manager asks for: by default only the program closes
    // these windows.
    void reject() override {}

protected:
    // After setupUi: the size the layout gives is the size for good.
    void fixFrame();
    void showEvent(QShowEvent* event) override;
    // Asks what Escape asks (reject()); the window stays until the program hides it.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_mainWindow = nullptr;
};
