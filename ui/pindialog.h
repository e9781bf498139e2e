#pragma once
// The question of a meter's pairing, in one dialog: which meter asks and what. For a PIN (or the
// passkey the meter shows) a hidden line, OK and Cancel; OK is there only for what Bluetooth
// can carry: a PIN of 1 to 16 digits, a passkey of up to six. For a passkey to compare, the
// passkey and Yes/No; for a passkey or PIN to type on the meter, the digits and Cancel. Below,
// how long Bluetooth still waits for the answer, counted down each second.

// moc cannot read <compare>, which the core's headers take in; it needs none of them.
#ifndef Q_MOC_RUN
#include "link/pinquestion.h"
#endif
#include "ui_pindialog.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

class PinDialog : public QDialog
{
    Q_OBJECT
public:
    // In front of parent, in its font.
    explicit PinDialog(QWidget* parent);

    // Names the meter that asks, and what; the line starts empty, with the focus. The count-down
    // starts from the question's wait (none when it has none).
    void ask(const mmp::PairingQuestion& question);
    QString pin() const;
    // The PIN is a secret: wiped once it has been handed on.
    void clearPin();

private:
    void updateOk();
    void countDown();

    Ui::PinDialog m_ui;
    mmp::PairingAsk m_kind = mmp::PairingAsk::Pin;
    QTimer m_tick;
    QElapsedTimer m_since;
    std::chrono::milliseconds m_wait{0};
};
