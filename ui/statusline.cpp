#include "statusline.h"

#include "link/linkresult.h"
#include "protocol/meterprotocol.h"

#include <QLabel>
#include <QTime>

namespace {

// Elided to the label's width, whole in its tip.
void showElided(QLabel& label, const QString& text)
{
    const QFontMetrics metrics(label.font());
    label.setText(metrics.elidedText(text, Qt::ElideMiddle, label.width()));
    label.setToolTip(text);
}

} // namespace

StatusLine::StatusLine(QWidget* parent)
    : QFrame(parent), m_meter(new QLabel(this)), m_result(new QLabel(this))
{
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Sunken);
    m_meter->setObjectName(QStringLiteral("StatusMeter"));
    m_meter->setGeometry(6, 3, 250, 16);
    m_result->setObjectName(QStringLiteral("StatusResult"));
    m_result->setGeometry(264, 3, 406, 16);
    showMeter(QStringLiteral("Not connected"));
}

void StatusLine::showMeter(const QString& meter)
{
    // A long line (a socket's name beside the meter's) loses its middle.
    showElided(*m_meter, meter);
}

void StatusLine::say(const QString& result)
{
    showElided(*m_result,
               result + QLatin1Char(' ') + QTime::currentTime().toString(QStringLiteral("HH:mm")));
}

void StatusLine::showResult(const mmp::LinkResult& result)
{
    switch (result.event) {
    case mmp::LinkEvent::Connected: {
        QString meter = QString::fromUtf8(mmp::DeviceName) + QLatin1Char(' ') +
                        QString::fromStdString(result.address.ToString());
        if (!result.radio.empty()) {
            meter += QStringLiteral(" on ") + QString::fromStdString(result.radio);
        }
        showMeter(meter);
        break;
    }
    case mmp::LinkEvent::ParametersRead:
    case mmp::LinkEvent::ParametersWritten:
    case mmp::LinkEvent::Reverted:
    case mmp::LinkEvent::UploadDone:
        break;
    case mmp::LinkEvent::Disconnected:
    case mmp::LinkEvent::Refused:
    case mmp::LinkEvent::Lost:
        showMeter(QStringLiteral("Not connected"));
        break;
    }
    say(QString::fromUtf8(mmp::DescribeLinkResult(result)));
}

void StatusLine::searchCancelled()
{
    say(QStringLiteral("Search cancelled"));
}

void StatusLine::noRadio()
{
    say(QStringLiteral("No Bluetooth radio found"));
}

void StatusLine::notConnected(const QString& reason)
{
    say(QStringLiteral("Not connected: ") + reason);
}

void StatusLine::notSent(int entry, const QString& cellText)
{
    say(QStringLiteral("Not sent: range entry %1 %2; active entries must be 1 to 180")
            .arg(entry)
            .arg(cellText.isEmpty() ? QStringLiteral("is empty")
                                    : QStringLiteral("holds \u201C%1\u201D").arg(cellText)));
}

void StatusLine::dataFileRefused(const QString& fileName, std::size_t line, const QString& rule)
{
    say(QStringLiteral("Data file refused: %1%2: %3")
            .arg(fileName)
            .arg(line > 0 ? QStringLiteral(", line %1").arg(line) : QString())
            .arg(rule));
}

void StatusLine::templateNotLoaded(const QString& fileName)
{
    say(QStringLiteral("Template not loaded: %1, line 1").arg(fileName));
}

void StatusLine::editsPutBack()
{
    say(QStringLiteral("Unsent changes put back; not sent yet"));
}

void StatusLine::loadedIntoEditor(const QString& what)
{
    say(QStringLiteral("Loaded %1 into the editor; not sent yet").arg(what));
}

void StatusLine::historyUnavailable(const QString& reason)
{
    say(QStringLiteral("History unavailable: ") + reason);
}

void StatusLine::placeAtEnd(QWidget& control)
{
    const QRect line = contentsRect();
    const int width = control.sizeHint().width();
    control.setGeometry(line.right() - width, line.top() + 1, width, line.height() - 2);
    QRect result = m_result->geometry();
    result.setRight(control.x() - 4);
    m_result->setGeometry(result);
}
