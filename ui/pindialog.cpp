#include "pindialog.h"

#include <QPushButton>
#include <QRegularExpressionValidator>

PinDialog::PinDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint)
{
    if (parent != nullptr) {
        setFont(parent->font());
    }
    m_ui.setupUi(this);
    // Legacy pairing carries up to 16 bytes; meters take digits.
    m_ui.Edit1->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{1,16}")), m_ui.Edit1));
    connect(m_ui.Edit1, &QLineEdit::textChanged, this, &PinDialog::updateOk);
    connect(m_ui.ButtonBox1, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_ui.ButtonBox1, &QDialogButtonBox::rejected, this, &QDialog::reject);
    updateOk();
}

void PinDialog::ask(const QString& deviceName, const QString& address)
{
    m_ui.Label1->setText(
        QStringLiteral("The meter %1 (%2) asks for its Bluetooth PIN.").arg(deviceName, address));
    clearPin();
    m_ui.Edit1->setFocus();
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
    m_ui.ButtonBox1->button(QDialogButtonBox::Ok)->setEnabled(m_ui.Edit1->hasAcceptableInput());
}
