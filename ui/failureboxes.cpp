#include "failureboxes.h"

#include "application.h"
#include "files/datafile.h"
#include "link/connectfailure.h"
#include "link/linkresult.h"
#include "platform/socket/socketstack.h"
#include "protocol/meterprotocol.h"

#include <QMessageBox>

FailureBoxes::FailureBoxes(QWidget& window) : m_window(window)
{
}

FailureBoxes::Words FailureBoxes::describe(mmp::ConnectFailure failure)
{
    const mmp::ConnectFailureText text = mmp::DescribeConnectFailure(failure);
    return {QString::fromUtf8(text.reason), QString::fromUtf8(text.reason) +
                                                QStringLiteral("\n\n") +
                                                QString::fromUtf8(text.remedy)};
}

FailureBoxes::Words FailureBoxes::describe(const mmp::SocketStack& socket)
{
    // dlmx's words, which begin in lower case within its line.
    const mmp::SocketFailureText text = socket.DescribeOpenFailure();
    QString why = QString::fromStdString(text.reason);
    why[0] = why[0].toUpper();
    QString message = why + QLatin1Char('.');
    if (!text.remedy.empty()) {
        message += QStringLiteral("\n\n") + QString::fromStdString(text.remedy);
    }
    return {why, message};
}

void FailureBoxes::noRadio() const
{
    QMessageBox::critical(&m_window, QStringLiteral("Error"),
                          QStringLiteral("BT module not enabled or not installed"));
}

void FailureBoxes::linkLost() const
{
    QMessageBox::critical(&m_window, QStringLiteral("Error"),
                          QStringLiteral("Connection lost or unrecoverable transmission error."));
}

void FailureBoxes::notConnected(const Words& words) const
{
    QMessageBox::critical(&m_window, QStringLiteral("Error"), words.text);
}

bool FailureBoxes::mayRepair(const mmp::BluetoothAddress& meter, const QString& reason) const
{
    const QString name = QString::fromUtf8(mmp::DeviceName) + QLatin1Char(' ') +
                         QString::fromStdString(meter.ToString());
    QMessageBox question(QMessageBox::Question, QStringLiteral("Confirm"),
                         QStringLiteral("Remove the old pairing with %1 and pair again?").arg(name),
                         QMessageBox::Yes | QMessageBox::No, &m_window);
    question.setInformativeText(reason);
    return question.exec() == QMessageBox::Yes;
}

void FailureBoxes::namelessDevices(std::size_t count) const
{
    const mmp::NamelessDevicesText text = mmp::DescribeNamelessDevices(count);
    QMessageBox::information(&m_window, QStringLiteral("Information"),
                             QString::fromUtf8(text.reason) + QStringLiteral("\n\n") +
                                 QString::fromUtf8(text.remedy));
}

void FailureBoxes::dataFileRefused(const QString& path, const mmp::DataFileCheck& check,
                                   const QString& rule) const
{
    QString where = QStringLiteral("File: ") + path;
    if (check.line > 0) {
        where += QStringLiteral("\nLine: %1").arg(check.line);
    }
    QMessageBox refused(QMessageBox::Critical, QStringLiteral("Error"),
                        QStringLiteral("Invalid INHX32 file"), QMessageBox::Ok, &m_window);
    refused.setDetailedText(where + QStringLiteral("\nRule: ") + rule);
    refused.exec();
}

void FailureBoxes::templateRefused(const QString& path) const
{
    Application::showCurrentException(
        &m_window, QStringLiteral("File: %1\nLine: 1\nRule: the first line is the number of "
                                  "active ranges less one, a whole number from 0 to 179")
                       .arg(path));
}
