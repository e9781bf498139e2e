// The tests' PostgreSQL server on Windows: made and run on the Linux side by the keeper
// (tests/support/postgreskeeper.py), which this asks over the loopback interface, one line of
// JSON each way per call. Under Wine the server is a real one on 127.0.0.1, as on Linux.

#include "postgresserver.h"
#include "stream/winsocksession.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace mmp::test {
namespace {

using Json = nlohmann::json;

// One request to the keeper and its answer; {"ok": false, "error": ...} when it cannot be had.
Json Ask(Json request)
{
    // The build's own keeper, unless MMP_POSTGRES_KEEPER names another's.
    const char* stateFile = std::getenv("MMP_POSTGRES_KEEPER");
    if (!stateFile || !stateFile[0]) {
        stateFile = MMP_POSTGRES_KEEPER_FILE;
    }
    Json state;
    try {
        std::ifstream in(stateFile);
        state = Json::parse(in);
    } catch (const std::exception& error) {
        return {{"ok", false},
                {"error", std::string("cannot read the PostgreSQL keeper's ") + stateFile +
                              " (tests/support/postgreskeeper.py, which ctest starts before "
                              "these tests): " +
                              error.what()}};
    }
    request["token"] = state.at("token");

    const WinsockSession winsock = WinsockSession::Start();
    const SOCKET connection = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(state.at("port").get<int>()));
    if (connection == INVALID_SOCKET ||
        ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = WSAGetLastError();
        if (connection != INVALID_SOCKET) {
            ::closesocket(connection);
        }
        return {{"ok", false}, {"error", "cannot reach the keeper: error " + std::to_string(code)}};
    }
    const std::string line = request.dump() + "\n";
    std::string answer;
    bool sent = ::send(connection, line.data(), static_cast<int>(line.size()), 0) ==
                static_cast<int>(line.size());
    char buffer[4096];
    while (sent && (answer.empty() || answer.back() != '\n')) {
        const int got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::closesocket(connection);
    try {
        return Json::parse(answer);
    } catch (const std::exception&) {
        return {{"ok", false}, {"error", "the keeper did not answer: " + answer}};
    }
}

std::string FailureOf(const Json& answer)
{
    return answer.value("ok", false) ? std::string() : answer.value("error", std::string("failed"));
}

} // namespace

PostgresServer::PostgresServer(Options options) : m_options(options)
{
}

PostgresServer::~PostgresServer()
{
    if (m_keeperServer != 0) {
        Ask({{"do", "drop"}, {"server", m_keeperServer}});
    }
}

bool PostgresServer::Wanted()
{
    const char* wanted = std::getenv("MMP_POSTGRES");
    return !wanted || std::string(wanted) != "0";
}

std::string PostgresServer::Start()
{
    if (m_keeperServer != 0) {
        const std::string failed = FailureOf(Ask({{"do", "start"}, {"server", m_keeperServer}}));
        m_running = failed.empty();
        return failed;
    }
    const Json answer = Ask({{"do", "new"}});
    if (answer.contains("server")) {
        m_keeperServer = answer.at("server").get<int>();
    }
    if (const std::string failed = FailureOf(answer); !failed.empty()) {
        return failed;
    }
    m_port = answer.at("port").get<int>();
    m_started = m_running = m_initialised = true;
    return {};
}

std::string PostgresServer::Stop()
{
    const std::string failed = FailureOf(Ask({{"do", "stop"}, {"server", m_keeperServer}}));
    if (failed.empty()) {
        m_running = false;
    }
    return failed;
}

std::string PostgresServer::CreateDatabase(const std::string& name)
{
    return FailureOf(Ask({{"do", "createdb"}, {"server", m_keeperServer}, {"name", name}}));
}

std::string PostgresServer::RunScript(const std::string& database,
                                      const std::filesystem::path& script)
{
    std::ifstream in(script, std::ios::binary);
    if (!in) {
        return "cannot read " + script.string();
    }
    std::ostringstream sql;
    sql << in.rdbuf();
    return RunCommand(database, sql.str());
}

std::string PostgresServer::RunCommand(const std::string& database, const std::string& sql)
{
    return FailureOf(
        Ask({{"do", "psql"}, {"server", m_keeperServer}, {"database", database}, {"sql", sql}}));
}

std::string PostgresServer::SetPasswordUser(const std::string& password)
{
    std::string quoted;
    for (const char c : password) {
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    }
    const std::string exists = Query("postgres", "SELECT 1 FROM pg_roles WHERE rolname = '" +
                                                     std::string(kPasswordUser) + "'");
    return RunCommand("postgres", std::string(exists == "1" ? "ALTER" : "CREATE") + " ROLE " +
                                      kPasswordUser + " LOGIN PASSWORD '" + quoted + "'");
}

std::string PostgresServer::Query(const std::string& database, const std::string& sql)
{
    const Json answer = Ask({{"do", "psql"},
                             {"server", m_keeperServer},
                             {"database", database},
                             {"sql", sql},
                             {"query", true}});
    if (!FailureOf(answer).empty()) {
        return {};
    }
    std::string output = answer.value("output", std::string());
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

std::string PostgresServer::Uri(const std::string& database) const
{
    return "postgresql://" + std::string("mmp") + "@127.0.0.1:" + std::to_string(m_port) + "/" +
           database;
}

} // namespace mmp::test
