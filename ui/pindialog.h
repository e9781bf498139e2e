#pragma once
// The question for a meter's Bluetooth PIN: which meter asks, a hidden line for the PIN, OK and
// Cancel. OK is there only for a PIN Bluetooth can carry: 1 to 16 digits.

#include "ui_pindialog.h"

#include <QDialog>

class PinDialog : public QDialog
{
    Q_OBJECT
public:
    // In front of parent, in its font.
    explicit PinDialog(QWidget* parent);

    // Names the meter that asks; the PIN line starts empty, with the focus.
    void ask(const QString& deviceName, const QString& address);
    QString pin() const;
    // The PIN is a secret: wiped once it has been handed on.
    void clearPin();

private:
    void updateOk();

    Ui::PinDialog m_ui;
};
