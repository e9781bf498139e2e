#pragma once
// The look the small windows share: a fixed frame with a title and no title-bar buttons,
// centred over the main window when shown, deaf to Escape.

#include <QDialog>

class AuxWindow : public QDialog
{
    Q_OBJECT
public:
    explicit AuxWindow(QWidget* mainWindow);

    // Only the program closes these windows.
    void reject() override {}

protected:
    void FixFrame();
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* m_mainWindow;
};
