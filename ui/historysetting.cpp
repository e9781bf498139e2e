#include "historysetting.h"

#include "history/historystore.h"

#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <cstdlib>

namespace {

const QString kKey = QStringLiteral("history/sharedUri");

QSettings settings()
{
    return QSettings(QStringLiteral("VELMOR"), QStringLiteral("Moisture Meter Programmer"));
}

} // namespace

QString HistorySetting::sharedUri()
{
    return settings().value(kKey).toString();
}

std::optional<QString> HistorySetting::setSharedUri(const QString& uri)
{
    const QString trimmed = uri.trimmed();
    if (!trimmed.isEmpty()) {
        if (auto why = refusal(trimmed)) {
            return why;
        }
    }
    QSettings store = settings();
    if (trimmed.isEmpty()) {
        store.remove(kKey);
    } else {
        store.setValue(kKey, trimmed);
    }
    store.sync();
    if (store.status() != QSettings::NoError) {
        return QStringLiteral("The setting could not be saved in %1").arg(store.fileName());
    }
    return std::nullopt;
}

std::optional<QString> HistorySetting::refusal(const QString& uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() ||
        (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres"))) {
        return QStringLiteral("Not a PostgreSQL URI: it starts with postgresql://");
    }
    const bool passwordParameter = QUrlQuery(url).hasQueryItem(QStringLiteral("password")) ||
                                   uri.contains(QLatin1String("password="), Qt::CaseInsensitive);
    if (!url.password().isEmpty() || passwordParameter) {
        return QStringLiteral("The URI holds a password, which would be saved in plain text. "
                              "Leave it out and put it in ~/.pgpass (or PGPASSWORD), where "
                              "PostgreSQL finds it.");
    }
    return std::nullopt;
}

bool HistorySetting::environmentChooses()
{
    const char* chosen = std::getenv("MMP_HISTORY");
    return chosen != nullptr && *chosen != '\0';
}

std::string HistorySetting::location()
{
    if (!environmentChooses()) {
        const QString shared = sharedUri();
        if (!shared.isEmpty()) {
            return shared.toStdString();
        }
    }
    return mmp::DefaultHistoryLocation();
}
