#include "postgreshistorystore.h"

#include "historyschema.h"
#include "libpq.h"
#include "record/paramblock.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace mmp {
namespace {

constexpr const char* kInsert =
    "INSERT INTO history_event (key, time_us, kind, address, serial, station, operator_name, "
    "record, record_before, acknowledged, outcome, file, file_sha256, records_sent, "
    "record_count) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
    "$15) " MMP_HISTORY_ON_CONFLICT;
constexpr const char* kIdOfKey = "SELECT id FROM history_event WHERE key = $1";
constexpr const char* kMeters =
    "SELECT meter.address, meter.events, meter.last_seen, newest.serial "
    "FROM (SELECT address, COUNT(*) AS events, MAX(time_us) AS last_seen FROM history_event "
    "GROUP BY address) AS meter LEFT JOIN LATERAL (SELECT serial FROM history_event AS event "
    "WHERE event.address = meter.address AND event.serial IS NOT NULL "
    "ORDER BY event.time_us DESC, event.id DESC LIMIT 1) AS newest ON true "
    "ORDER BY meter.last_seen DESC, meter.address";
// A listing reads through a cursor, so many rows at a time: the client holds one batch, however
// long the history.
constexpr int kBatch = 1'000;
constexpr const char* kEventOfId =
    "SELECT " MMP_HISTORY_COLUMNS " FROM history_event WHERE id = $1";
// Benches that open a new database at once create its schema one after the other.
constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(7236501944001)";
constexpr const char* kSchemaExists = "SELECT to_regclass('history_schema') IS NOT NULL";

// One parameter of a query: text, or the bytes of a record (bytea, sent as they are).
struct Parameter
{
    std::optional<std::string> text;
    const ParamWireBytes* bytes = nullptr;
};

Parameter Text(std::string text)
{
    return {std::move(text), nullptr};
}

class Result
{
public:
    explicit Result(PGresult* result) : m_result(result) {}
    Result(Result&& other) noexcept : m_result(std::exchange(other.m_result, nullptr)) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { Libpq().clear(m_result); }

    PGresult* get() const { return m_result; }
    int rows() const { return Libpq().ntuples(m_result); }
    bool isNull(int row, int column) const { return Libpq().getisnull(m_result, row, column) != 0; }
    std::string text(int row, int column) const
    {
        return std::string(Libpq().getvalue(m_result, row, column),
                           static_cast<std::size_t>(Libpq().getlength(m_result, row, column)));
    }
    long long number(int row, int column) const
    {
        return std::strtoll(Libpq().getvalue(m_result, row, column), nullptr, 10);
    }

private:
    PGresult* m_result;
};

// bytea in text form is "\x" and two hexadecimal digits per byte.
std::optional<ParamWireBytes> RecordColumn(const Result& result, int row, int column)
{
    if (result.isNull(row, column)) {
        return std::nullopt;
    }
    const std::string text = result.text(row, column);
    ParamWireBytes record{};
    if (text.size() != 2 + 2 * record.size() || text.compare(0, 2, "\\x") != 0 ||
        DecodeHex(text.data() + 2, record) != 2 * record.size()) {
        return std::nullopt;
    }
    return record;
}

HistoryEvent ReadEvent(const Result& result, int row)
{
    HistoryEvent event;
    event.id = result.number(row, 0);
    event.key = result.text(row, 1);
    event.time = HistoryTime(std::chrono::microseconds(result.number(row, 2)));
    event.kind = ParseHistoryKind(result.text(row, 3)).value_or(HistoryKind::Read);
    event.address = result.text(row, 4);
    if (!result.isNull(row, 5)) {
        event.serial = static_cast<std::uint16_t>(result.number(row, 5));
    }
    event.station = result.text(row, 6);
    event.operatorName = result.text(row, 7);
    event.record = RecordColumn(result, row, 8);
    event.before = RecordColumn(result, row, 9);
    if (!result.isNull(row, 10)) {
        event.acknowledged = result.text(row, 10) == "t";
    }
    event.outcome = result.text(row, 11);
    event.file = result.text(row, 12);
    event.fileSha256 = result.text(row, 13);
    event.recordsSent = static_cast<std::size_t>(result.number(row, 14));
    event.recordCount = static_cast<std::size_t>(result.number(row, 15));
    return event;
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

class PostgresHistoryStore final : public HistoryStore
{
public:
    explicit PostgresHistoryStore(const HistoryPlace& place);
    ~PostgresHistoryStore() override { Libpq().finish(m_connection); }

    std::int64_t Append(const HistoryEvent& event) override;
    std::vector<std::int64_t> AppendAll(const std::vector<HistoryEvent>& events) override;
    std::vector<HistoryMeter> Meters() override;
    void EachEvent(const HistoryFilter& filter,
                   const std::function<void(const HistoryEvent&)>& visit) override;
    std::optional<HistoryEvent> Event(std::int64_t id) override;
    std::string Describe() const override { return m_place.description; }

private:
    Result Query(const char* sql, const std::vector<Parameter>& parameters, const char* doing);
    void Migrate();
    // libpq's words, which may quote the connection string.
    std::string Why() const
    {
        return WithoutPasswords(Trimmed(Libpq().errorMessage(m_connection)), m_place.location);
    }

    HistoryPlace m_place;
    PGconn* m_connection = nullptr;
};

// Connects as the location says, with kPostgresConnectTimeout unless it or libpq's
// defaults set a time-out of their own. The location goes to libpq whole, as dbname with
// expand_dbname, so that each of its own keywords wins over the ones before it. Returns the
// open connection; throws HistoryError without a password in it.
PGconn* Connect(const HistoryPlace& place)
{
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    PQconninfoOption* defaults = Libpq().conndefaults();
    bool timeoutSet = false;
    for (const PQconninfoOption* option = defaults; option && option->keyword; ++option) {
        timeoutSet |=
            std::strcmp(option->keyword, "connect_timeout") == 0 && option->val && option->val[0];
    }
    Libpq().conninfoFree(defaults);
    if (!timeoutSet) {
        keywords.push_back("connect_timeout");
        values.push_back(kPostgresConnectTimeout);
    }
    keywords.push_back("dbname");
    values.push_back(place.location.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* connection = Libpq().connectdbParams(keywords.data(), values.data(), 1);
    if (connection == nullptr) {
        throw HistoryError(place.description + ": cannot connect: out of memory");
    }
    if (Libpq().status(connection) != CONNECTION_OK) {
        const std::string why = Trimmed(Libpq().errorMessage(connection));
        Libpq().finish(connection);
        throw HistoryError(place.description +
                           ": cannot connect: " + WithoutPasswords(why, place.location));
    }
    return connection;
}

PostgresHistoryStore::PostgresHistoryStore(const HistoryPlace& place)
    : m_place(place), m_connection(Connect(place))
{
    try {
        Migrate();
    } catch (...) {
        Libpq().finish(m_connection);
        m_connection = nullptr;
        throw;
    }
}

Result PostgresHistoryStore::Query(const char* sql, const std::vector<Parameter>& parameters,
                                   const char* doing)
{
    if (Libpq().status(m_connection) != CONNECTION_OK) {
        Libpq().reset(m_connection);
        if (Libpq().status(m_connection) != CONNECTION_OK) {
            throw HistoryError(Describe() + ": cannot " + doing + ": " + Why());
        }
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Parameter& parameter : parameters) {
        if (parameter.bytes) {
            values.push_back(reinterpret_cast<const char*>(parameter.bytes->data()));
            lengths.push_back(static_cast<int>(parameter.bytes->size()));
            formats.push_back(1);
        } else {
            values.push_back(parameter.text ? parameter.text->c_str() : nullptr);
            lengths.push_back(0);
            formats.push_back(0);
        }
    }
    Result result(Libpq().execParams(m_connection, sql, static_cast<int>(parameters.size()),
                                     nullptr, values.data(), lengths.data(), formats.data(), 0));
    const ExecStatusType status = Libpq().resultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw HistoryError(Describe() + ": cannot " + doing + ": " + Why());
    }
    return result;
}

// PostgreSQL has no user_version: the version is the one row of history_schema, which the
// first step's transaction creates with the rest.
void PostgresHistoryStore::Migrate()
{
    Query("BEGIN", {}, "start the schema's update");
    try {
        Query(kLockSchema, {}, "wait for another bench's schema update");
        int version = 0;
        bool versionRow = false;
        if (Query(kSchemaExists, {}, "read the schema's version").text(0, 0) == "t") {
            const Result kept =
                Query("SELECT version FROM history_schema", {}, "read the schema's version");
            if (kept.rows() > 0) {
                version = static_cast<int>(kept.number(0, 0));
                versionRow = true;
            }
        } else {
            Query("CREATE TABLE history_schema (version integer NOT NULL)", {},
                  "create the schema");
        }
        if (version > HistorySchemaVersion()) {
            throw HistoryError(Describe() + NewerSchemaReason(version));
        }
        if (version < HistorySchemaVersion()) {
            for (const HistoryMigration& step : HistoryMigrations()) {
                if (step.version > version) {
                    // The steps are the program's own text, several statements each: the simple
                    // query protocol runs them, and takes no parameter.
                    const std::string sql(step.postgresql);
                    Result ran(Libpq().exec(m_connection, sql.c_str()));
                    if (Libpq().resultStatus(ran.get()) != PGRES_COMMAND_OK) {
                        throw HistoryError(Describe() + ": cannot update the schema: " + Why());
                    }
                }
            }
            Query(versionRow ? "UPDATE history_schema SET version = $1"
                             : "INSERT INTO history_schema (version) VALUES ($1)",
                  {Text(std::to_string(HistorySchemaVersion()))}, "update the schema");
        }
        Query("COMMIT", {}, "update the schema");
    } catch (...) {
        Result rolledBack(Libpq().exec(m_connection, "ROLLBACK"));
        throw;
    }
}

std::int64_t PostgresHistoryStore::Append(const HistoryEvent& event)
{
    std::vector<Parameter> parameters{
        Text(event.key),
        Text(std::to_string(event.time.time_since_epoch().count())),
        Text(std::string(HistoryKindName(event.kind))),
        Text(event.address),
        event.serial ? Text(std::to_string(*event.serial)) : Parameter{},
        Text(event.station),
        Text(event.operatorName),
        Parameter{std::nullopt, event.record ? &*event.record : nullptr},
        Parameter{std::nullopt, event.before ? &*event.before : nullptr},
        event.acknowledged ? Text(*event.acknowledged ? "true" : "false") : Parameter{},
        Text(event.outcome),
        Text(event.file),
        Text(event.fileSha256),
        Text(std::to_string(event.recordsSent)),
        Text(std::to_string(event.recordCount)),
    };
    const Result inserted = Query(kInsert, parameters, "write the event");
    if (inserted.rows() == 1) {
        return inserted.number(0, 0);
    }
    // Kept before, from the spool replayed after an answer that never came.
    const Result kept = Query(kIdOfKey, {Text(event.key)}, "find the event kept before");
    if (kept.rows() != 1) {
        throw HistoryError(Describe() + ": cannot find the event kept before");
    }
    return kept.number(0, 0);
}

std::vector<std::int64_t> PostgresHistoryStore::AppendAll(const std::vector<HistoryEvent>& events)
{
    Query("BEGIN", {}, "start writing the events");
    std::vector<std::int64_t> ids;
    try {
        ids.reserve(events.size());
        for (const HistoryEvent& event : events) {
            ids.push_back(Append(event));
        }
        Query("COMMIT", {}, "write the events");
    } catch (...) {
        Result rolledBack(Libpq().exec(m_connection, "ROLLBACK"));
        throw;
    }
    return ids;
}

std::vector<HistoryMeter> PostgresHistoryStore::Meters()
{
    const Result result = Query(kMeters, {}, "list the meters");
    std::vector<HistoryMeter> meters;
    for (int row = 0; row < result.rows(); ++row) {
        HistoryMeter meter;
        meter.address = result.text(row, 0);
        meter.eventCount = static_cast<std::size_t>(result.number(row, 1));
        meter.lastSeen = HistoryTime(std::chrono::microseconds(result.number(row, 2)));
        if (!result.isNull(row, 3)) {
            meter.serial = static_cast<std::uint16_t>(result.number(row, 3));
        }
        meters.push_back(std::move(meter));
    }
    return meters;
}

// A cursor lives in a transaction; read-only, as the listing only reads.
void PostgresHistoryStore::EachEvent(const HistoryFilter& filter,
                                     const std::function<void(const HistoryEvent&)>& visit)
{
    std::vector<Parameter> parameters;
    if (filter.serial) {
        parameters.push_back(Text(std::to_string(*filter.serial)));
    }
    if (filter.address) {
        parameters.push_back(Text(*filter.address));
    }
    if (filter.since) {
        parameters.push_back(Text(std::to_string(filter.since->time_since_epoch().count())));
    }
    if (filter.limit) {
        parameters.push_back(Text(std::to_string(*filter.limit)));
    }
    const std::string declare =
        "DECLARE history_listing NO SCROLL CURSOR FOR " + HistoryEventsQuery(filter, '$');
    const std::string fetch = "FETCH " + std::to_string(kBatch) + " FROM history_listing";
    Query("BEGIN READ ONLY", {}, "list the events");
    try {
        Query(declare.c_str(), parameters, "list the events");
        for (;;) {
            const Result batch = Query(fetch.c_str(), {}, "list the events");
            for (int row = 0; row < batch.rows(); ++row) {
                visit(ReadEvent(batch, row));
            }
            if (batch.rows() < kBatch) {
                break;
            }
        }
        Query("COMMIT", {}, "list the events");
    } catch (...) {
        Result rolledBack(Libpq().exec(m_connection, "ROLLBACK"));
        throw;
    }
}

std::optional<HistoryEvent> PostgresHistoryStore::Event(std::int64_t id)
{
    const Result result = Query(kEventOfId, {Text(std::to_string(id))}, "read the event");
    if (result.rows() == 0) {
        return std::nullopt;
    }
    return ReadEvent(result, 0);
}

} // namespace

std::unique_ptr<HistoryStore> OpenPostgresHistoryStore(const HistoryPlace& place)
{
    return std::make_unique<PostgresHistoryStore>(place);
}

std::map<std::string, std::string> PostgresConnectionOptions(const HistoryPlace& place)
{
    PGconn* connection = Connect(place);
    std::map<std::string, std::string> options;
    PQconninfoOption* held = Libpq().conninfo(connection);
    for (const PQconninfoOption* option = held; option && option->keyword; ++option) {
        if (option->val && std::strcmp(option->keyword, "password") != 0) {
            options[option->keyword] = option->val;
        }
    }
    Libpq().conninfoFree(held);
    Libpq().finish(connection);
    return options;
}

} // namespace mmp
