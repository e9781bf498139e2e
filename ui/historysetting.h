#pragma once
// Where the window keeps its service history: MMP_HISTORY when set (the same for dlmx), else
// the shared PostgreSQL database the operator named in the history window, else the bench's
// own SQLite file. The shared database's URI is kept in the program's settings without a
// password: a password in a settings file is one in the clear, and libpq reads ~/.pgpass and
// PGPASSWORD itself.

#include <QString>
#include <optional>

class HistorySetting
{
public:
    // The URI the operator set; empty when none.
    static QString sharedUri();
    // Keeps uri (empty: none) and returns nothing, or leaves the setting as it was and returns
    // why, in words for the operator.
    static std::optional<QString> setSharedUri(const QString& uri);
    // Why uri cannot be kept: not a PostgreSQL connection string (a URI or key=value words),
    // or it holds a password (in a URI's user part, as a password parameter or word). Nothing
    // when it can.
    static std::optional<QString> refusal(const QString& uri);
    // Whether MMP_HISTORY is set, which then wins over the setting.
    static bool environmentChooses();
    // The store to open, as OpenHistoryStore takes it.
    static std::string location();
};
