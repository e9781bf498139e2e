#pragma once
// The main window's selectors (ComboBox1 to ComboBox10): drop-down lists of numbers with the
// narrow drop-down button the layout was drawn for. A selector makes its list the first time it
// is opened, as Qt's drop-down lists do, also when its font is set before. It takes the mouse
// wheel only while it has the keyboard focus; otherwise the wheel goes on to the window, so that
// a wheel turned to scroll never changes a value on its way.

#include <QComboBox>

class Selector : public QComboBox
{
    Q_OBJECT
public:
    explicit Selector(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};
