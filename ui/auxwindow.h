#pragma once
// The look the small windows share: a fixed frame with a title and no title-bar buttons, the
// main window's font, centred over the main window when shown, deaf to Escape. Only the
// program shows and hides them, through their verbs.

#include <QDialog>

class AuxWindow : public QDialog
{
    Q_OBJECT
public:
    AuxWindow();

    // The main window these windows serve: they take its font and show centred over it.
    void serve(QWidget& mainWindow);

    // Only the program closes these windows.
    void reject() override {}

protected:
    // After setupUi: the size the layout gives is the size for good.
    void fixFrame();
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* m_mainWindow = nullptr;
};
