#include "historytexts.h"

#include <QDateTime>
#include <chrono>
#include <filesystem>
#include <string>

namespace HistoryTexts {
namespace {

// The store's times are UTC; the operator reads local time, and the UTC stays in the tip.
QDateTime utcOf(const mmp::HistoryTime& time)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

QString localTime(const mmp::HistoryTime& time)
{
    return utcOf(time).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString utcTime(const mmp::HistoryTime& time)
{
    return utcOf(time).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString kind(const mmp::HistoryEvent& event)
{
    QString kind = fromStd(std::string(mmp::HistoryKindName(event.kind)));
    if (event.kind == mmp::HistoryKind::Write && event.acknowledged) {
        kind += *event.acknowledged ? QStringLiteral(", acknowledged")
                                    : QStringLiteral(", not acknowledged");
    }
    return kind;
}

QString outcome(const mmp::HistoryEvent& event)
{
    if (event.kind != mmp::HistoryKind::Upload) {
        return fromStd(event.outcome);
    }
    QString file = fromStd(std::filesystem::path(event.file).filename().string());
    return QStringLiteral("%1 (%2 of %3 records sent): %4")
        .arg(file)
        .arg(event.recordsSent)
        .arg(event.recordCount)
        .arg(fromStd(event.outcome));
}

QString serial(const std::optional<std::uint16_t>& serial)
{
    return serial ? QString::number(*serial) : QStringLiteral("?");
}

QString eventName(const mmp::HistoryEvent& event)
{
    return QStringLiteral("the %1 of %2")
        .arg(fromStd(std::string(mmp::HistoryKindName(event.kind))), localTime(event.time));
}

} // namespace HistoryTexts
