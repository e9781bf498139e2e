// Which history a location names: every form of connection string libpq takes, a SQLite file by
// its real path, and everything else refused; never a password in a description, a message or
// a spool's name; one spool for one history however its location is worded; and a server that
// does not answer given up after the history's own connect time-out.

#include "history/historylocation.h"
#include "history/historyrecorder.h"
#include "history/postgreshistorystore.h"
#include "tests/history/historyfixture.h"
#include "tests/support/environment.h"
#include "tests/support/silentserver.h"
#include "tests/support/testnames.h"

#include <fstream>
#include <map>
#include <optional>

namespace mmp::test {
namespace {

using namespace std::chrono_literals;

// The variables libpq and the history read, set as a test wants them and put back after it.
class Environment
{
public:
    Environment()
    {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) {
                m_saved[name] = value;
            }
            UnsetVariable(name);
        }
        // Not the tester's login name: rows name the user they expect.
        Set("PGUSER", "ann");
    }
    ~Environment()
    {
        for (const char* name : kNames) {
            const auto saved = m_saved.find(name);
            if (saved != m_saved.end()) {
                SetVariable(name, saved->second);
            } else {
                UnsetVariable(name);
            }
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    static void Set(const char* name, const std::string& value) { SetVariable(name, value); }

private:
    static constexpr const char* kNames[] = {"PGHOST",        "PGHOSTADDR",    "PGPORT",
                                             "PGUSER",        "PGDATABASE",    "PGSERVICE",
                                             "PGPASSWORD",    "PGSERVICEFILE", "PGCONNECT_TIMEOUT",
                                             "PGPASSFILE",    "PGSSLMODE",     "PGOPTIONS",
                                             "XDG_DATA_HOME", "MMP_HISTORY"};
    std::map<std::string, std::string> m_saved;
};

// The current folder, while it lives: where a relative file would be made.
class InFolder
{
public:
    explicit InFolder(const std::filesystem::path& folder)
        : m_before(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(m_before); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path m_before;
};

// ---- PostgreSQL connection strings ----------------------------------------------------------

// Where libpq goes without a host: the local socket, or localhost on Windows, whose libpq has
// no socket folder.
#ifdef _WIN32
constexpr const char* kNoHost = "localhost";
#else
constexpr const char* kNoHost = "[local]";
#endif

struct PostgresPlaceCase
{
    std::string name;
    std::string location;
    std::map<std::string, std::string> variables;
    std::string description;
};

class PostgresPlaceTest : public testing::TestWithParam<PostgresPlaceCase>
{
protected:
    void SetUp() override
    {
        std::ofstream(m_folder.path() / "pg_service.conf")
            << "[shop]\nhost=db.shop\nport=5433\ndbname=service\nuser=bench\n";
        Environment::Set("PGSERVICEFILE", (m_folder.path() / "pg_service.conf").string());
        for (const auto& [name, value] : GetParam().variables) {
            Environment::Set(name.c_str(), value);
        }
    }

    TemporaryFolder m_folder;
    Environment m_environment;
};

TEST_P(PostgresPlaceTest, IsDescribedAsLibpqResolvesIt)
{
    const HistoryPlace place = ResolveHistoryPlace(GetParam().location);
    EXPECT_TRUE(place.postgres);
    EXPECT_EQ(place.description, GetParam().description);
    EXPECT_EQ(place.target.find("s3cret"), std::string::npos) << place.target;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PostgresPlaceTest,
    testing::Values(
        PostgresPlaceCase{"Uri",
                          "postgresql://bench@db.shop/service",
                          {},
                          "PostgreSQL bench@db.shop:5432/service"},
        PostgresPlaceCase{"UriInCapitals",
                          "PostgreSQL://bench:s3cret@db.shop/service",
                          {},
                          "PostgreSQL bench@db.shop:5432/service"},
        PostgresPlaceCase{"ShortSchemeWithParameters",
                          "POSTGRES://bench@db.shop:5432/service?sslmode=require",
                          {},
                          "PostgreSQL bench@db.shop:5432/service"},
        PostgresPlaceCase{"KeyValueWords",
                          "host=db.shop dbname=service user=bench password=s3cret",
                          {},
                          "PostgreSQL bench@db.shop:5432/service"},
        PostgresPlaceCase{"SchemeAloneWithVariables",
                          "postgresql://",
                          {{"PGHOST", "db.shop"}, {"PGDATABASE", "service"}, {"PGUSER", "bench"}},
                          "PostgreSQL bench@db.shop:5432/service"},
        PostgresPlaceCase{"DatabaseAloneWithVariables",
                          "dbname=service",
                          {{"PGHOST", "db.shop"}, {"PGUSER", "bench"}, {"PGPORT", "6543"}},
                          "PostgreSQL bench@db.shop:6543/service"},
        PostgresPlaceCase{"DatabaseIsTheUserByDefault",
                          "postgresql://db.shop",
                          {},
                          "PostgreSQL ann@db.shop:5432/ann"},
        PostgresPlaceCase{"LocalSocket",
                          "postgresql:///service",
                          {},
                          std::string("PostgreSQL ann@") + kNoHost + ":5432/service"},
        PostgresPlaceCase{"HostListAsGiven",
                          "postgresql://bench@db1:5432,db2:5433/service",
                          {},
                          "PostgreSQL bench@db1,db2:5432,5433/service"},
        PostgresPlaceCase{"HostAddress",
                          "hostaddr=10.0.0.7 dbname=service user=bench",
                          {},
                          "PostgreSQL bench@10.0.0.7:5432/service"},
        PostgresPlaceCase{"ServiceFromTheVariable",
                          "postgresql://",
                          {{"PGSERVICE", "shop"}},
                          "PostgreSQL bench@db.shop:5433/service"},
        PostgresPlaceCase{"ServiceNamedByItsName", "service=shop", {}, "PostgreSQL service shop"},
        PostgresPlaceCase{"ServiceWithADatabaseOfItsOwn",
                          "service=shop dbname=archive",
                          {},
                          std::string("PostgreSQL service shop ") + kNoHost + "/archive"}),
    RowName());

// ---- What names no history --------------------------------------------------------------------

struct RefusedCase
{
    std::string name;
    std::string location;
};

class RefusedLocationTest : public testing::TestWithParam<RefusedCase>
{
protected:
    Environment m_environment;
};

// Refused before anything is opened, in words that quote nothing of the location, and nothing
// is made in the current folder.
TEST_P(RefusedLocationTest, IsRefusedWithoutQuotingIt)
{
    const TemporaryFolder folder;
    {
        const InFolder here(folder.path());
        try {
            OpenHistoryStore(GetParam().location);
            ADD_FAILURE() << "opened";
        } catch (const HistoryLocationError& error) {
            const std::string what = error.what();
            for (const char* secret : {"zq7", "kx9", "bench-7"}) {
                EXPECT_EQ(what.find(secret), std::string::npos) << what;
            }
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_THROW(HistorySpoolOf(GetParam().location), HistoryLocationError);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, RefusedLocationTest,
    testing::Values(RefusedCase{"RelativeFile", "bench-7.sqlite3"},
                    RefusedCase{"DotRelativeFile", "./bench-7.sqlite3"}, RefusedCase{"Empty", ""},
                    RefusedCase{"Blank", "  "},
                    RefusedCase{"UriWithoutScheme", "bench:zq7/kx9@127.0.0.1/db"},
                    RefusedCase{"SlashInPassword", "postgresql://bench:zq7/kx9@127.0.0.1/db"},
                    RefusedCase{"DigitsThenSlash", "postgresql://bench:127/kx9@127.0.0.1/db"},
                    RefusedCase{"AtInPassword", "postgresql://bench:zq7@kx9@127.0.0.1/db"},
                    RefusedCase{"BadPercent", "postgresql://bench:zq7%kx9@127.0.0.1/db"},
                    RefusedCase{"UnknownWord", "host=127.0.0.1 zq7=kx9"},
                    RefusedCase{"UnquotedSpace", "host=127.0.0.1 password=zq7 kx9"}),
    RowName());

// ---- Passwords ------------------------------------------------------------------------------

struct PasswordCase
{
    std::string name;
    std::string password;
};

std::string PercentEncoded(const std::string& text)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kDigits[c >> 4];
            encoded += kDigits[c & 0xF];
        }
    }
    return encoded;
}

// A key=value value in single quotes, as libpq reads it.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

class PasswordTest : public testing::TestWithParam<PasswordCase>
{
protected:
    // The password in a URI (percent-encoded, and as typed), in key=value words, and in
    // PGPASSWORD beside a location without one.
    std::vector<std::string> Locations(const std::string& user, int port,
                                       const std::string& database) const
    {
        const std::string server = "127.0.0.1:" + std::to_string(port) + "/" + database;
        const std::string& password = GetParam().password;
        return {"postgresql://" + user + ":" + PercentEncoded(password) + "@" + server,
                "postgres://" + user + ":" + password + "@" + server,
                "PostgreSQL://" + user + "@" + server + "?password=" + PercentEncoded(password),
                "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + database +
                    " user=" + user + " password=" + Quoted(password)};
    }

    // Every text a location leads to: its description, and the reason its store cannot be
    // opened (or why the location is refused); none may hold the password.
    void ExpectNoPasswordShown(const std::string& location)
    {
        SCOPED_TRACE(location);
        const std::string& password = GetParam().password;
        try {
            const HistoryPlace place = ResolveHistoryPlace(location);
            EXPECT_EQ(place.description.find(password), std::string::npos) << place.description;
            EXPECT_EQ(HistorySpoolOf(location).string().find(password), std::string::npos);
            OpenHistoryStore(location);
            ADD_FAILURE() << "opened";
        } catch (const HistoryError& error) {
            const std::string what = error.what();
            EXPECT_EQ(what.find(password), std::string::npos) << what;
            EXPECT_EQ(what.find(PercentEncoded(password)), std::string::npos) << what;
        }
    }

    Environment m_environment;
    TemporaryFolder m_folder;
    InFolder m_here{m_folder.path()};
};

TEST_P(PasswordTest, NeverShownForAClosedPort)
{
    for (const std::string& location : Locations("bench", 1, "history")) {
        ExpectNoPasswordShown(location);
    }
    Environment::Set("PGPASSWORD", GetParam().password);
    ExpectNoPasswordShown("postgresql://bench@127.0.0.1:1/history");
}

// The server asks for the password and refuses the one given.
TEST_P(PasswordTest, NeverShownForAWrongPasswordToPostgreSQL)
{
    if (!PostgresServer::Wanted()) {
        GTEST_SKIP() << "MMP_POSTGRES=0: the PostgreSQL tests are off";
    }
    const std::string uri = NewPostgresDatabase();
    ASSERT_FALSE(uri.empty());
    const std::string database = uri.substr(uri.rfind('/') + 1);
    PostgresServer& server = SharedPostgresServer();
    ASSERT_EQ(server.SetPasswordUser("the right one"), "");
    for (const std::string& location :
         Locations(PostgresServer::kPasswordUser, server.port(), database)) {
        ExpectNoPasswordShown(location);
    }
    // And the right one, in the same forms, opens the store.
    ASSERT_EQ(server.SetPasswordUser(GetParam().password), "");
    ASSERT_EQ(server.RunCommand(database, std::string("GRANT ALL ON SCHEMA public TO ") +
                                              PostgresServer::kPasswordUser),
              "");
    for (const std::string& location :
         Locations(PostgresServer::kPasswordUser, server.port(), database)) {
        if (location.starts_with("postgres://")) {
            continue; // as typed: not every password reads back from a URI unencoded
        }
        EXPECT_EQ(OpenHistoryStore(location)->Describe(),
                  "PostgreSQL mmp_password@127.0.0.1:" + std::to_string(server.port()) + "/" +
                      database)
            << location;
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, PasswordTest,
                         testing::Values(PasswordCase{"Slash", "Se/cr3t-pw"},
                                         PasswordCase{"At", "Se@cr3t-pw"},
                                         PasswordCase{"Colon", "Se:cr3t-pw"},
                                         PasswordCase{"Percent", "Se%cr3t-pw"},
                                         PasswordCase{"PercentEncodedText", "Se%2Fcr3t-pw"},
                                         PasswordCase{"AllOfThem", "p@ss/w:rd%40x'q"}),
                         RowName());

// ---- One history, one spool -----------------------------------------------------------------

struct SpoolCase
{
    std::string name;
    std::string first;
    std::string second;
    bool same;
    std::map<std::string, std::string> variables;
};

class SpoolOfTest : public testing::TestWithParam<SpoolCase>
{
protected:
    Environment m_environment;
};

// A URI reworded (the password moved to PGPASSWORD, a parameter added, the other scheme, the
// other form) keeps its spool; another server, database or user has its own.
TEST_P(SpoolOfTest, OneHistoryHasOneSpool)
{
    Environment::Set("XDG_DATA_HOME", Rooted("/data/jk"));
    for (const auto& [name, value] : GetParam().variables) {
        Environment::Set(name.c_str(), value);
    }
    const std::filesystem::path first = HistorySpoolOf(GetParam().first);
    EXPECT_EQ(first.parent_path(),
              std::filesystem::path(Rooted("/data/jk/moisture-meter-programmer/spool")));
    EXPECT_EQ(first.filename().string().size(), 16u);
    EXPECT_EQ(first.filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(first == HistorySpoolOf(GetParam().second), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Wordings, SpoolOfTest,
    testing::Values(
        SpoolCase{"PasswordMovedOut",
                  "postgresql://bench:s3cret@db.shop/service",
                  "postgresql://bench@db.shop/service",
                  true,
                  {}},
        SpoolCase{"ParameterAdded",
                  "postgresql://bench@db.shop/service",
                  "postgresql://bench@db.shop/service?sslmode=require&connect_timeout=5",
                  true,
                  {}},
        SpoolCase{"ShortScheme",
                  "postgresql://bench@db.shop/service",
                  "POSTGRES://bench@db.shop:5432/service",
                  true,
                  {}},
        SpoolCase{"KeyValueWords",
                  "postgresql://bench@db.shop/service",
                  "user=bench host=db.shop dbname=service",
                  true,
                  {}},
        SpoolCase{"FromTheVariables",
                  "postgresql://bench@db.shop/service",
                  "postgresql://",
                  true,
                  {{"PGHOST", "db.shop"}, {"PGUSER", "bench"}, {"PGDATABASE", "service"}}},
        SpoolCase{"OtherDatabase",
                  "postgresql://bench@db.shop/service",
                  "postgresql://bench@db.shop/archive",
                  false,
                  {}},
        SpoolCase{"OtherUser",
                  "postgresql://bench@db.shop/service",
                  "postgresql://ann@db.shop/service",
                  false,
                  {}},
        SpoolCase{"OtherPort",
                  "postgresql://bench@db.shop/service",
                  "postgresql://bench@db.shop:5433/service",
                  false,
                  {}},
        SpoolCase{"FileSpelledTwoWays",
                  Rooted("/data/jk/bench/history.sqlite3"),
                  Rooted("/data/jk/bench/../bench/./history.sqlite3"),
                  true,
                  {}},
        SpoolCase{"OtherFile",
                  Rooted("/data/jk/bench/history.sqlite3"),
                  Rooted("/data/jk/history.sqlite3"),
                  false,
                  {}}),
    RowName());

// One file through a symlinked folder is one history: its real path.
TEST(SqlitePlaceTest, IsTheFilesRealPath)
{
    const Environment environment;
    const TemporaryFolder folder;
    const std::filesystem::path real = std::filesystem::canonical(folder.path());
    std::filesystem::create_directories(real / "bench");
    if (!MakeSymlink(real / "bench", real / "link", true)) {
        GTEST_SKIP() << kNoSymlinks;
    }
    const HistoryPlace place = ResolveHistoryPlace((real / "link" / "history.sqlite3").string());
    EXPECT_FALSE(place.postgres);
    EXPECT_EQ(place.target, (real / "bench" / "history.sqlite3").string());
    EXPECT_EQ(place.description, "SQLite " + place.target);
    EXPECT_EQ(HistorySpoolOf((real / "link" / "history.sqlite3").string()),
              HistorySpoolOf((real / "bench" / "history.sqlite3").string()));
    // Folders still to be made keep their names.
    EXPECT_EQ(
        ResolveHistoryPlace((real / "link" / "new" / ".." / "new" / "h.sqlite3").string()).target,
        (real / "bench" / "new" / "h.sqlite3").string());
    const std::unique_ptr<HistoryStore> store =
        OpenHistoryStore((real / "link" / "history.sqlite3").string());
    EXPECT_EQ(store->Describe(), place.description);
}

// ---- The connect time-out -------------------------------------------------------------------

// The store asks libpq for its own time-out, unless the location sets one.
TEST(PostgresConnectTimeoutTest, ReachesLibpqUnlessTheLocationSetsItsOwn)
{
    if (!PostgresServer::Wanted()) {
        GTEST_SKIP() << "MMP_POSTGRES=0: the PostgreSQL tests are off";
    }
    const std::string uri = NewPostgresDatabase();
    ASSERT_FALSE(uri.empty());
    EXPECT_EQ(PostgresConnectionOptions(ResolveHistoryPlace(uri)).at("connect_timeout"),
              kPostgresConnectTimeout);
    EXPECT_EQ(PostgresConnectionOptions(ResolveHistoryPlace(uri + "?connect_timeout=7"))
                  .at("connect_timeout"),
              "7");
    const std::string port = std::to_string(SharedPostgresServer().port());
    const std::string database = uri.substr(uri.rfind('/') + 1);
    EXPECT_EQ(PostgresConnectionOptions(
                  ResolveHistoryPlace("connect_timeout=5 host=127.0.0.1 user=mmp port=" + port +
                                      " dbname=" + database))
                  .at("connect_timeout"),
              "5");
}

// A port that takes connections and never answers: the kernel completes them on the listening
// socket, and nothing reads what libpq sends; libpq alone would wait for ever.
TEST(PostgresConnectTimeoutTest, AServerThatDoesNotAnswerIsGivenUpSoon)
{
    const Environment environment;
    const SilentServer server;
    ASSERT_NE(server.port(), 0);
    const std::string location = server.Uri();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(OpenHistoryStore(location), HistoryError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

} // namespace
} // namespace mmp::test
