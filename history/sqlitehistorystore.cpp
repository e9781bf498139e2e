#include "sqlitehistorystore.h"

#include "files/fileio.h"
#include "historyplatform.h"
#include "historyschema.h"
#include "privatefolder.h"
#include "sqlite.h"

#include <cstring>
#include <thread>
#include <utility>

namespace mmp {
namespace {

constexpr const char* kInsert =
    "INSERT INTO history_event (key, time_us, kind, address, serial, station, operator_name, "
    "record, record_before, acknowledged, outcome, file, file_sha256, records_sent, "
    "record_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15) " MMP_HISTORY_ON_CONFLICT;
constexpr const char* kIdOfKey = "SELECT id FROM history_event WHERE key = ?1";
// The serial of a meter is the one its newest record told; an upload's event has none.
constexpr const char* kMeters =
    "SELECT meter.address, meter.events, meter.last_seen, "
    "(SELECT serial FROM history_event AS newest WHERE newest.address = meter.address "
    "AND newest.serial IS NOT NULL ORDER BY newest.time_us DESC, newest.id DESC LIMIT 1) "
    "FROM (SELECT address, COUNT(*) AS events, MAX(time_us) AS last_seen FROM history_event "
    "GROUP BY address) AS meter ORDER BY meter.last_seen DESC, meter.address";
constexpr const char* kEventOfId =
    "SELECT " MMP_HISTORY_COLUMNS " FROM history_event WHERE id = ?1";

class Statement
{
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { Finalize(); }

    void Finalize()
    {
        // Never made where SQLite could not be loaded: nothing to ask it then.
        if (m_statement != nullptr) {
            Sqlite().finalize(m_statement);
            m_statement = nullptr;
        }
    }

    // For an empty Statement only: a statement already held would be overwritten and leak.
    sqlite3_stmt** out() { return &m_statement; }
    sqlite3_stmt* get() const { return m_statement; }
    explicit operator bool() const { return m_statement != nullptr; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// Resets a kept statement whatever way the use of it ends, so that it holds no read lock.
class Use
{
public:
    explicit Use(sqlite3_stmt* statement) : m_statement(statement) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use()
    {
        Sqlite().reset(m_statement);
        Sqlite().clear_bindings(m_statement);
    }

private:
    sqlite3_stmt* m_statement;
};

std::optional<ParamWireBytes> BlobColumn(sqlite3_stmt* statement, int column)
{
    if (Sqlite().column_type(statement, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    const void* bytes = Sqlite().column_blob(statement, column);
    ParamWireBytes record{};
    if (bytes == nullptr ||
        static_cast<std::size_t>(Sqlite().column_bytes(statement, column)) != record.size()) {
        return std::nullopt; // the schema's CHECK keeps any other length out
    }
    std::memcpy(record.data(), bytes, record.size());
    return record;
}

std::string TextColumn(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = Sqlite().column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(Sqlite().column_bytes(statement, column)))
                : std::string();
}

void TextColumn(sqlite3_stmt* statement, int column, std::string& into)
{
    const unsigned char* text = Sqlite().column_text(statement, column);
    into.assign(text ? reinterpret_cast<const char*>(text) : "",
                static_cast<std::size_t>(Sqlite().column_bytes(statement, column)));
}

// Into an event of the caller's, whose strings keep their room from one row to the next.
void ReadEvent(sqlite3_stmt* statement, HistoryEvent& event)
{
    event.id = Sqlite().column_int64(statement, 0);
    TextColumn(statement, 1, event.key);
    event.time = HistoryTime(std::chrono::microseconds(Sqlite().column_int64(statement, 2)));
    const unsigned char* kind = Sqlite().column_text(statement, 3);
    event.kind = ParseHistoryKind(kind ? reinterpret_cast<const char*>(kind) : "")
                     .value_or(HistoryKind::Read);
    TextColumn(statement, 4, event.address);
    event.serial.reset();
    if (Sqlite().column_type(statement, 5) != SQLITE_NULL) {
        event.serial = static_cast<std::uint16_t>(Sqlite().column_int(statement, 5));
    }
    TextColumn(statement, 6, event.station);
    TextColumn(statement, 7, event.operatorName);
    event.record = BlobColumn(statement, 8);
    event.before = BlobColumn(statement, 9);
    event.acknowledged.reset();
    if (Sqlite().column_type(statement, 10) != SQLITE_NULL) {
        event.acknowledged = Sqlite().column_int(statement, 10) != 0;
    }
    TextColumn(statement, 11, event.outcome);
    TextColumn(statement, 12, event.file);
    TextColumn(statement, 13, event.fileSha256);
    event.recordsSent = static_cast<std::size_t>(Sqlite().column_int64(statement, 14));
    event.recordCount = static_cast<std::size_t>(Sqlite().column_int64(statement, 15));
}

class SqliteHistoryStore final : public HistoryStore
{
public:
    SqliteHistoryStore(std::filesystem::path file, const SqliteHistoryOptions& options);
    ~SqliteHistoryStore() override;

    std::int64_t Append(const HistoryEvent& event) override;
    std::vector<std::int64_t> AppendAll(const std::vector<HistoryEvent>& events) override;
    std::vector<HistoryMeter> Meters() override;
    void EachEvent(const HistoryFilter& filter,
                   const std::function<void(const HistoryEvent&)>& visit) override;
    std::optional<HistoryEvent> Event(std::int64_t id) override;
    std::string Describe() const override { return "SQLite " + PathText(m_file); }

private:
    [[noreturn]] void Fail(const std::string& doing) const;
    void Check(int code, const char* doing) const;
    void Execute(const char* sql, const char* doing);
    void Prepare(const SqliteHistoryOptions& options);
    // Runs a statement that answers with one row (a pragma, a count) and gives what read makes
    // of that row; the statement is finalized before this returns, so it holds no read lock.
    template <typename Read> auto FirstRow(const char* sql, const char* doing, Read read)
    {
        Statement statement;
        Check(Sqlite().prepare_v2(m_db, sql, -1, statement.out(), nullptr), doing);
        Check(Sqlite().step(statement.get()), doing);
        return read(statement.get());
    }
    int UserVersion();
    void Migrate();
    sqlite3_stmt* Prepared(Statement& kept, const char* sql);
    void VisitAll(sqlite3_stmt* statement, const std::function<void(const HistoryEvent&)>& visit);

    std::filesystem::path m_file;
    sqlite3* m_db = nullptr;
    // Whether the last failure was another connection's lock, worth waiting out.
    mutable bool m_lastFailureWasLock = false;
    Statement m_insert;
    Statement m_idOfKey;
};

SqliteHistoryStore::SqliteHistoryStore(std::filesystem::path file,
                                       const SqliteHistoryOptions& options)
    : m_file(std::move(file))
{
    // The library before any file: where it cannot be loaded, no empty history is left behind.
    Sqlite();
    if (const std::string failed = CreatePrivateFolders(m_file.parent_path()); !failed.empty()) {
        throw HistoryError(Describe() + ": " + failed);
    }
    // A new file is the user's alone from its first byte (SQLite would make it 0644 less the
    // umask, on Windows with the folder's inherited rights); its -wal and -shm files take its
    // mode. Never through a symlink: a link planted in place of the file would turn whatever it
    // points at into a history.
    if (std::string why; CreateUserFile(m_file, why) == NewFileResult::Failed) {
        throw HistoryError(Describe() + ": cannot create: " + why);
    }
    if (const std::string refused = FileLinkRefusal(m_file); !refused.empty()) {
        throw HistoryError(Describe() + ": cannot open: " + refused);
    }
    CreateSqliteCompanions(m_file);
    // SQLite names files in UTF-8 on every platform.
    const int opened = Sqlite().open_v2(
        PathText(m_file).c_str(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        const std::string why = m_db ? Sqlite().errmsg(m_db) : Sqlite().errstr(opened);
        Sqlite().close(m_db);
        m_db = nullptr;
        throw HistoryError(Describe() + ": cannot open: " + why);
    }
    try {
        Sqlite().extended_result_codes(m_db, 1);
        Sqlite().busy_timeout(m_db, static_cast<int>(options.busyTimeOut.count()));
        // The busy time-out does not cover every lock a new file's first steps take: switching
        // to WAL upgrades a read lock, and SQLite answers "locked" at once rather than wait
        // there (two connections doing so would wait for each other). The other program
        // opening the same new file at that moment is done in milliseconds; the steps are
        // tried again until the busy time-out has passed.
        const auto deadline = std::chrono::steady_clock::now() + options.busyTimeOut;
        for (;;) {
            try {
                Prepare(options);
                break;
            } catch (const HistoryError&) {
                if (!m_lastFailureWasLock || std::chrono::steady_clock::now() >= deadline) {
                    throw;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (...) {
        Sqlite().close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

void SqliteHistoryStore::Prepare(const SqliteHistoryOptions& options)
{
    m_lastFailureWasLock = false;
    // One statement, so that the version and the tables are of one moment: the other program
    // may be creating the schema.
    struct Look
    {
        int version;
        bool anything; // any table, index or view at all
        bool events;   // the history's table
    };
    const Look look =
        FirstRow("SELECT (SELECT user_version FROM pragma_user_version), "
                 "(SELECT COUNT(*) FROM sqlite_schema), "
                 "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND "
                 "name = 'history_event')",
                 "read the file", [](sqlite3_stmt* row) {
                     return Look{Sqlite().column_int(row, 0), Sqlite().column_int64(row, 1) != 0,
                                 Sqlite().column_int64(row, 2) != 0};
                 });
    const int version = look.version;
    // A newer program's file is refused before anything is written to it, WAL mode among it.
    if (version > HistorySchemaVersion()) {
        throw HistoryError(Describe() + NewerSchemaReason(version));
    }
    // Another program's database is left as it is: a history is a new, empty file or one with
    // the history's table.
    if (version == 0 ? look.anything : !look.events) {
        throw HistoryError(Describe() +
                           ": the file is another program's database, not a service history");
    }
    // WAL: the window can list the history while dlmx writes to it. A read-only file stays
    // in its mode; writing to it fails where it is reported.
    if (FirstRow("PRAGMA journal_mode", "read the file",
                 [](sqlite3_stmt* row) { return TextColumn(row, 0); }) != "wal") {
        Execute("PRAGMA journal_mode = WAL", "set the journal mode");
    }
    if (options.maxPageCount) {
        const std::string limit =
            "PRAGMA max_page_count = " + std::to_string(*options.maxPageCount);
        Execute(limit.c_str(), "limit the file's size");
    }
    if (version < HistorySchemaVersion()) {
        Migrate();
    }
}

SqliteHistoryStore::~SqliteHistoryStore()
{
    // Statements first: a connection with statements left open cannot close.
    m_insert.Finalize();
    m_idOfKey.Finalize();
    Sqlite().close_v2(m_db);
}

void SqliteHistoryStore::Fail(const std::string& doing) const
{
    const int code = Sqlite().errcode(m_db);
    m_lastFailureWasLock = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    throw HistoryError(Describe() + ": cannot " + doing + ": " + Sqlite().errmsg(m_db));
}

// Takes the codes of prepare, exec and step alike: DONE and ROW are a step's successes. It must
// directly follow the call, because Fail reads the connection's latest error message.
void SqliteHistoryStore::Check(int code, const char* doing) const
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        Fail(doing);
    }
}

void SqliteHistoryStore::Execute(const char* sql, const char* doing)
{
    Check(Sqlite().exec(m_db, sql, nullptr, nullptr, nullptr), doing);
}

int SqliteHistoryStore::UserVersion()
{
    return FirstRow("PRAGMA user_version", "read the schema's version",
                    [](sqlite3_stmt* row) { return Sqlite().column_int(row, 0); });
}

// The steps after the file's version, in one transaction that holds the write lock from its
// start: the window and dlmx opening a new file at once migrate it once.
void SqliteHistoryStore::Migrate()
{
    Execute("BEGIN IMMEDIATE", "start the schema's update");
    try {
        const int version = UserVersion();
        if (version > HistorySchemaVersion()) {
            throw HistoryError(Describe() + ": the history was written by a newer program");
        }
        for (const HistoryMigration& step : HistoryMigrations()) {
            if (step.version > version) {
                const std::string sql(step.sqlite);
                Execute(sql.c_str(), "update the schema");
            }
        }
        // A pragma takes no parameter; the number is the program's own.
        const std::string setVersion =
            "PRAGMA user_version = " + std::to_string(HistorySchemaVersion());
        Execute(setVersion.c_str(), "update the schema");
        Execute("COMMIT", "update the schema");
    } catch (...) {
        Sqlite().exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

sqlite3_stmt* SqliteHistoryStore::Prepared(Statement& kept, const char* sql)
{
    if (!kept) {
        Check(Sqlite().prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, kept.out(), nullptr),
              "prepare a statement");
    }
    return kept.get();
}

std::int64_t SqliteHistoryStore::Append(const HistoryEvent& event)
{
    sqlite3_stmt* insert = Prepared(m_insert, kInsert);
    {
        Use use(insert);
        const std::string kind(HistoryKindName(event.kind));
        Sqlite().bind_text(insert, 1, event.key.data(), static_cast<int>(event.key.size()),
                           SQLITE_STATIC);
        Sqlite().bind_int64(insert, 2, event.time.time_since_epoch().count());
        Sqlite().bind_text(insert, 3, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
        Sqlite().bind_text(insert, 4, event.address.data(), static_cast<int>(event.address.size()),
                           SQLITE_STATIC);
        if (event.serial) {
            Sqlite().bind_int(insert, 5, *event.serial);
        }
        Sqlite().bind_text(insert, 6, event.station.data(), static_cast<int>(event.station.size()),
                           SQLITE_STATIC);
        Sqlite().bind_text(insert, 7, event.operatorName.data(),
                           static_cast<int>(event.operatorName.size()), SQLITE_STATIC);
        if (event.record) {
            Sqlite().bind_blob(insert, 8, event.record->data(),
                               static_cast<int>(event.record->size()), SQLITE_STATIC);
        }
        if (event.before) {
            Sqlite().bind_blob(insert, 9, event.before->data(),
                               static_cast<int>(event.before->size()), SQLITE_STATIC);
        }
        if (event.acknowledged) {
            Sqlite().bind_int(insert, 10, *event.acknowledged ? 1 : 0);
        }
        Sqlite().bind_text(insert, 11, event.outcome.data(), static_cast<int>(event.outcome.size()),
                           SQLITE_STATIC);
        Sqlite().bind_text(insert, 12, event.file.data(), static_cast<int>(event.file.size()),
                           SQLITE_STATIC);
        Sqlite().bind_text(insert, 13, event.fileSha256.data(),
                           static_cast<int>(event.fileSha256.size()), SQLITE_STATIC);
        Sqlite().bind_int64(insert, 14, static_cast<sqlite3_int64>(event.recordsSent));
        Sqlite().bind_int64(insert, 15, static_cast<sqlite3_int64>(event.recordCount));
        const int step = Sqlite().step(insert);
        if (step == SQLITE_ROW) {
            const std::int64_t id = Sqlite().column_int64(insert, 0);
            if (Sqlite().step(insert) != SQLITE_DONE) {
                Fail("write the event");
            }
            return id;
        }
        if (step != SQLITE_DONE) {
            Fail("write the event");
        }
    }
    // Kept before, from the spool replayed after an answer that never came.
    sqlite3_stmt* idOfKey = Prepared(m_idOfKey, kIdOfKey);
    Use use(idOfKey);
    Sqlite().bind_text(idOfKey, 1, event.key.data(), static_cast<int>(event.key.size()),
                       SQLITE_STATIC);
    if (Sqlite().step(idOfKey) != SQLITE_ROW) {
        Fail("find the event kept before");
    }
    return Sqlite().column_int64(idOfKey, 0);
}

std::vector<std::int64_t> SqliteHistoryStore::AppendAll(const std::vector<HistoryEvent>& events)
{
    Execute("BEGIN IMMEDIATE", "start writing the events");
    std::vector<std::int64_t> ids;
    try {
        ids.reserve(events.size());
        for (const HistoryEvent& event : events) {
            ids.push_back(Append(event));
        }
        Execute("COMMIT", "write the events");
    } catch (...) {
        Sqlite().exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return ids;
}

std::vector<HistoryMeter> SqliteHistoryStore::Meters()
{
    Statement statement;
    Check(Sqlite().prepare_v2(m_db, kMeters, -1, statement.out(), nullptr), "list the meters");
    std::vector<HistoryMeter> meters;
    int step;
    while ((step = Sqlite().step(statement.get())) == SQLITE_ROW) {
        HistoryMeter meter;
        meter.address = TextColumn(statement.get(), 0);
        meter.eventCount = static_cast<std::size_t>(Sqlite().column_int64(statement.get(), 1));
        meter.lastSeen =
            HistoryTime(std::chrono::microseconds(Sqlite().column_int64(statement.get(), 2)));
        if (Sqlite().column_type(statement.get(), 3) != SQLITE_NULL) {
            meter.serial = static_cast<std::uint16_t>(Sqlite().column_int(statement.get(), 3));
        }
        meters.push_back(std::move(meter));
    }
    Check(step, "list the meters");
    return meters;
}

// Row by row as SQLite steps the statement: one event in memory at a time.
void SqliteHistoryStore::VisitAll(sqlite3_stmt* statement,
                                  const std::function<void(const HistoryEvent&)>& visit)
{
    HistoryEvent event;
    int step;
    while ((step = Sqlite().step(statement)) == SQLITE_ROW) {
        ReadEvent(statement, event);
        visit(event);
    }
    Check(step, "list the events");
}

void SqliteHistoryStore::EachEvent(const HistoryFilter& filter,
                                   const std::function<void(const HistoryEvent&)>& visit)
{
    Statement statement;
    const std::string sql = HistoryEventsQuery(filter, '?');
    Check(Sqlite().prepare_v2(m_db, sql.c_str(), -1, statement.out(), nullptr), "list the events");
    int parameter = 0;
    if (filter.serial) {
        Sqlite().bind_int(statement.get(), ++parameter, *filter.serial);
    }
    if (filter.address) {
        Sqlite().bind_text(statement.get(), ++parameter, filter.address->data(),
                           static_cast<int>(filter.address->size()), SQLITE_STATIC);
    }
    if (filter.since) {
        Sqlite().bind_int64(statement.get(), ++parameter, filter.since->time_since_epoch().count());
    }
    if (filter.limit) {
        Sqlite().bind_int64(statement.get(), ++parameter, *filter.limit);
    }
    VisitAll(statement.get(), visit);
}

std::optional<HistoryEvent> SqliteHistoryStore::Event(std::int64_t id)
{
    Statement statement;
    Check(Sqlite().prepare_v2(m_db, kEventOfId, -1, statement.out(), nullptr), "read the event");
    Sqlite().bind_int64(statement.get(), 1, id);
    std::optional<HistoryEvent> found;
    VisitAll(statement.get(), [&found](const HistoryEvent& event) { found = event; });
    return found;
}

} // namespace

std::unique_ptr<HistoryStore> OpenSqliteHistoryStore(const std::filesystem::path& file,
                                                     const SqliteHistoryOptions& options)
{
    return std::make_unique<SqliteHistoryStore>(file, options);
}

} // namespace mmp
