#include "progresswindow.h"

#include <algorithm>
#include <utility>

namespace {

// "1 min 20 s": whole seconds, rounded up, so that the last records never read "0 s".
QString durationText(std::chrono::steady_clock::duration left)
{
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (seconds < 60) {
        return QStringLiteral("%1 s").arg(std::max<qint64>(seconds, 1));
    }
    if (seconds < 3600) {
        const auto rest = seconds % 60;
        return rest == 0 ? QStringLiteral("%1 min").arg(seconds / 60)
                         : QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(rest);
    }
    const auto minutes = (seconds + 59) / 60;
    const auto rest = minutes % 60;
    return rest == 0 ? QStringLiteral("%1 h").arg(minutes / 60)
                     : QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(rest);
}

// "12 of 312 records, about 1 min 20 s left": the records still to go at the pace of those
// sent so far. Before the first record there is no pace yet, after the last nothing is left.
QString countText(int sent, int total, std::chrono::steady_clock::duration elapsed)
{
    QString text = QStringLiteral("%1 of %2 records").arg(sent).arg(total);
    if (sent > 0 && sent < total) {
        const auto left = elapsed * (total - sent) / sent;
        text += QStringLiteral(", about %1 left").arg(durationText(left));
    }
    return text;
}

} // namespace

ProgressWindow::ProgressWindow(Clock now) : m_now(std::move(now))
{
    m_ui.setupUi(this);
    fixFrame();
}

void ProgressWindow::prepareUpload(const QString& path)
{
    m_ui.Label1->setText(QStringLiteral("Uploading file: ") + path);
    m_ui.Label1->adjustSize();
}

void ProgressWindow::beginUpload(int recordCount)
{
    m_ui.ProgressBar1->setMaximum(recordCount);
    m_ui.ProgressBar1->setValue(0);
    m_started = m_now();
    showCount();
    show();
}

void ProgressWindow::stepUpload()
{
    m_ui.ProgressBar1->setValue(m_ui.ProgressBar1->value() + 1);
    showCount();
}

void ProgressWindow::endUpload()
{
    hide();
}

void ProgressWindow::showCount()
{
    m_ui.Label2->setText(
        countText(m_ui.ProgressBar1->value(), m_ui.ProgressBar1->maximum(), m_now() - m_started));
}
