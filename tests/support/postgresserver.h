#pragma once
// A PostgreSQL server of the tests' (and benchmarks') own: Debian's initdb and pg_ctl make a
// cluster in a temporary folder and run it on 127.0.0.1 on a free port, trusting its one user
// "mmp" from the loopback interface alone. Run as root, the server runs as the postgres system
// user (runuser), which owns the folder: PostgreSQL refuses to run as root. Stop() and Start()
// again keep the cluster and the port: a server that went away and came back. Everything
// stops, and the folder goes, when this ends. No test framework in it: calls return what
// failed. On Windows (the tests run under Wine, which cannot run Debian's programs) the same
// server is made and run on the Linux side by tests/support/postgreskeeper.py, which the tests
// find through the file it wrote its port in (the build's, or MMP_POSTGRES_KEEPER's);
// postgresserver_win32.cpp asks it for each of these calls.

#include "tests/support/temporaryfolder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace mmp::test {

class PostgresServer
{
public:
    struct Options
    {
        // Off: commits need not reach the disk, for tests that start many. The benchmark
        // turns it on, for figures of a real server.
        bool fsync = false;
    };

    PostgresServer() : PostgresServer(Options{}) {}
    explicit PostgresServer(Options options);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Whether the PostgreSQL tests run: unless MMP_POSTGRES is "0".
    static bool Wanted();

    // Makes the cluster the first time, then starts the server and waits until it takes
    // connections. Returns an empty string, or what failed (with the server's log).
    std::string Start();
    // Stops the server at once (fast shutdown: its clients are cut off).
    std::string Stop();
    bool running() const { return m_running; }

    // A new, empty database; returns an empty string or what failed.
    std::string CreateDatabase(const std::string& name);
    // Runs SQL (a script file, or one command) in the database through psql, stopping at the
    // first error; returns an empty string or what failed.
    std::string RunScript(const std::string& database, const std::filesystem::path& script);
    std::string RunCommand(const std::string& database, const std::string& sql);
    // psql's unaligned, tuples-only output of a query, or an empty string.
    std::string Query(const std::string& database, const std::string& sql);

    // The one user who must give a password (scram-sha-256), for the tests of a wrong one.
    static constexpr const char* kPasswordUser = "mmp_password";
    // Makes kPasswordUser with this password, or gives it this one; returns an empty string or
    // what failed.
    std::string SetPasswordUser(const std::string& password);

    // "postgresql://mmp@127.0.0.1:PORT/database".
    std::string Uri(const std::string& database = "postgres") const;
    int port() const { return m_port; }

private:
    // Runs a PostgreSQL program (as the postgres user under root) and returns its exit status,
    // with its output in output.
    int Run(const std::string& program, const std::vector<std::string>& arguments,
            std::string* output = nullptr);
    std::string Failure(const std::string& what, const std::string& output) const;

    Options m_options;
#ifdef _WIN32
    int m_keeperServer = 0; // the keeper's number of this server
#else
    TemporaryFolder m_folder{"mmp-postgres"}; // the cluster in data/, the socket, the logs
#endif
    int m_port = 0;
    bool m_initialised = false;
    bool m_started = false; // once: the port is the server's from then on
    bool m_running = false;
};

} // namespace mmp::test
