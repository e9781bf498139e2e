#include "historysetting.h"

#include "history/historylocation.h"

#include <QSettings>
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
    const std::string location = uri.toStdString();
    const QString notPostgres = QStringLiteral(
        "Not a PostgreSQL connection string: it starts with postgresql:// or names host=… "
        "dbname=…");
    try {
        if (!mmp::ResolveHistoryPlace(location).postgres) {
            return notPostgres;
        }
    } catch (const mmp::HistoryError& error) {
        // A URI that cannot be read says why; anything else is no connection string at all.
        return uri.startsWith(QLatin1String("postgres"), Qt::CaseInsensitive)
                   ? QString::fromStdString(error.what())
                   : notPostgres;
    }
    if (mmp::HoldsPassword(location)) {
        return QStringLiteral("The connection string holds a password, which would be saved in "
                              "plain text. "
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
