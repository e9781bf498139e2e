#include "pindialog.h"

#include <QPushButton>
#include <QRegularExpressionValidator>

namespace {

QString WhatIsAsked(const mmp::PairingQuestion& question, const QString& meter)
{
    const QString shown = QString::fromStdString(question.shown);
    switch (question.kind) {
    case mmp::PairingAsk::Pin:
        break;
    case mmp::PairingAsk::Passkey:
        return QStringLiteral("The meter %1 shows a Bluetooth passkey: type it here.").arg(meter);
    case mmp::PairingAsk::Confirm:
        return QStringLiteral("Does the meter %1 show the Bluetooth passkey %2?\n\nPair only when "
                              "it shows the same number.")
            .arg(meter, shown);
    case mmp::PairingAsk::Display:
        return QStringLiteral("Type %1 on the meter %2 to pair with it.").arg(shown, meter);
    }
    return QStringLiteral("The meter %1 asks for its Bluetooth PIN.").arg(meter);
}

} // namespace

PinDialog::PinDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint)
{
    if (parent != nullptr) {
        setFont(parent->font());
    }
    m_ui.setupUi(this);
    connect(m_ui.Edit1, &QLineEdit::textChanged, this, &PinDialog::updateOk);
    connect(m_ui.ButtonBox1, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_ui.ButtonBox1, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &PinDialog::countDown);
    ask(mmp::PairingQuestion{});
}

void PinDialog::ask(const mmp::PairingQuestion& question)
{
    m_kind = question.kind;
    const QString meter =
        QStringLiteral("%1 (%2)").arg(QString::fromStdString(question.deviceName),
                                      QString::fromStdString(question.address.ToString()));
    m_ui.Label1->setText(WhatIsAsked(question, meter));
    const bool typed = m_kind == mmp::PairingAsk::Pin || m_kind == mmp::PairingAsk::Passkey;
    m_ui.Label2->setText(m_kind == mmp::PairingAsk::Passkey ? QStringLiteral("Passkey:")
                                                            : QStringLiteral("PIN:"));
    m_ui.Label2->setVisible(typed);
    m_ui.Edit1->setVisible(typed);
    // Legacy pairing carries up to 16 bytes and meters take digits; a passkey is a number of
    // at most six digits.
    m_ui.Edit1->setMaxLength(m_kind == mmp::PairingAsk::Passkey ? 6 : 16);
    m_ui.Edit1->setValidator(new QRegularExpressionValidator(
        QRegularExpression(m_kind == mmp::PairingAsk::Passkey ? QStringLiteral("[0-9]{1,6}")
                                                              : QStringLiteral("[0-9]{1,16}")),
        m_ui.Edit1));
    switch (m_kind) {
    case mmp::PairingAsk::Pin:
    case mmp::PairingAsk::Passkey:
        m_ui.ButtonBox1->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        break;
    case mmp::PairingAsk::Confirm:
        m_ui.ButtonBox1->setStandardButtons(QDialogButtonBox::Yes | QDialogButtonBox::No);
        // Nothing is confirmed by a stray Enter.
        m_ui.ButtonBox1->button(QDialogButtonBox::No)->setDefault(true);
        break;
    case mmp::PairingAsk::Display:
        m_ui.ButtonBox1->setStandardButtons(QDialogButtonBox::Cancel);
        break;
    }
    setWindowTitle(m_kind == mmp::PairingAsk::Pin ? QStringLiteral("Bluetooth PIN")
                                                  : QStringLiteral("Bluetooth passkey"));
    clearPin();
    updateOk();
    if (typed) {
        m_ui.Edit1->setFocus();
    } else {
        // A focused button is the one Enter presses: No, or Cancel.
        m_ui.ButtonBox1
            ->button(m_kind == mmp::PairingAsk::Confirm ? QDialogButtonBox::No
                                                        : QDialogButtonBox::Cancel)
            ->setFocus();
    }
    m_wait = question.wait;
    m_since.start();
    m_ui.Label3->setVisible(m_wait.count() > 0);
    if (m_wait.count() > 0) {
        countDown();
        m_tick.start();
    } else {
        m_tick.stop();
    }
}

QString PinDialog::pin() const
{
    return m_ui.Edit1->text();
}

void PinDialog::clearPin()
{
    m_ui.Edit1->clear();
}

void PinDialog::updateOk()
{
    if (QPushButton* ok = m_ui.ButtonBox1->button(QDialogButtonBox::Ok)) {
        ok->setEnabled(m_ui.Edit1->hasAcceptableInput());
    }
}

// Whole seconds, rounded up: "1 s" until the very end.
void PinDialog::countDown()
{
    const qint64 leftMs = m_wait.count() - m_since.elapsed();
    const qint64 left = leftMs > 0 ? (leftMs + 999) / 1000 : 0;
    const QString what = m_kind == mmp::PairingAsk::Confirm   ? QStringLiteral("the answer")
                         : m_kind == mmp::PairingAsk::Passkey ? QStringLiteral("the passkey")
                                                              : QStringLiteral("the PIN");
    m_ui.Label3->setText(QStringLiteral("Bluetooth waits %1 s more for %2.").arg(left).arg(what));
    if (left == 0) {
        m_tick.stop();
    }
}
