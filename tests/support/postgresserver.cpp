#include "postgresserver.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mmp::test {
namespace {

constexpr const char* kBinaries = "/usr/lib/postgresql/15/bin/";
constexpr const char* kUser = "mmp";

// A port that nothing listens on now; the server binds it a moment later.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

PostgresServer::PostgresServer(Options options) : m_options(options)
{
    if (!m_folder.path().empty() && ::geteuid() == 0) {
        if (const passwd* postgres = ::getpwnam("postgres")) {
            [[maybe_unused]] const int owned =
                ::chown(m_folder.path().c_str(), postgres->pw_uid, postgres->pw_gid);
        }
    }
}

PostgresServer::~PostgresServer()
{
    if (m_running) {
        Stop();
    }
}

bool PostgresServer::Wanted()
{
    const char* wanted = std::getenv("MMP_POSTGRES");
    return !wanted || std::string(wanted) != "0";
}

int PostgresServer::Run(const std::string& program, const std::vector<std::string>& arguments,
                        std::string* output)
{
    std::vector<std::string> command;
    if (::geteuid() == 0) {
        command = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    }
    command.push_back(kBinaries + program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& each : command) {
        argv.push_back(each.data());
    }
    argv.push_back(nullptr);

    const std::filesystem::path log =
        m_folder.path() / ("run-" + std::to_string(::getpid()) + ".log");
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // The server's programs open files relative to nothing of ours, but runuser's user
        // must be able to stand in the current folder.
        [[maybe_unused]] const int moved = ::chdir(m_folder.path().c_str());
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    if (output) {
        *output = ReadFile(log);
    }
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PostgresServer::Failure(const std::string& what, const std::string& output) const
{
    std::string text = what + ": " + output;
    const std::string serverLog = ReadFile(m_folder.path() / "server.log");
    if (!serverLog.empty()) {
        text += "\nserver log:\n" + serverLog;
    }
    return text;
}

std::string PostgresServer::Start()
{
    if (m_folder.path().empty()) {
        return "no temporary folder for the server";
    }
    std::string output;
    if (!m_initialised) {
        const std::string data = (m_folder.path() / "data").string();
        if (Run("initdb",
                {"-D", data, "-U", kUser, "--auth=trust", "--encoding=UTF8", "--no-locale",
                 "--no-sync", "--no-instructions"},
                &output) != 0) {
            return Failure("initdb failed", output);
        }
        // The first line that matches wins: kPasswordUser's comes before initdb's trust.
        const std::filesystem::path rules = m_folder.path() / "data" / "pg_hba.conf";
        const std::string trusting = ReadFile(rules);
        std::ofstream(rules, std::ios::trunc)
            << "host all " << kPasswordUser << " 127.0.0.1/32 scram-sha-256\n"
            << trusting;
        m_initialised = true;
        m_port = FreePort();
    }
    // Another program may take the free port between FreePort() and the server's bind: the
    // first start then tries other ports. A restart keeps its port, which its clients know.
    const int tries = m_started ? 1 : 3;
    for (int attempt = 1;; ++attempt) {
        // Loopback TCP only; the Unix socket goes into the folder, not /var/run/postgresql.
        std::string settings = "-p " + std::to_string(m_port) + " -k " + m_folder.path().string() +
                               " -c listen_addresses=127.0.0.1";
        if (!m_options.fsync) {
            settings += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
        }
        if (Run("pg_ctl",
                {"-D", (m_folder.path() / "data").string(), "-l",
                 (m_folder.path() / "server.log").string(), "-w", "-t", "60", "-o", settings,
                 "start"},
                &output) == 0) {
            break;
        }
        if (attempt == tries) {
            return Failure("pg_ctl start failed", output);
        }
        m_port = FreePort();
    }
    m_started = true;
    m_running = true;
    return {};
}

std::string PostgresServer::Stop()
{
    std::string output;
    if (Run("pg_ctl",
            {"-D", (m_folder.path() / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"},
            &output) != 0) {
        return Failure("pg_ctl stop failed", output);
    }
    m_running = false;
    return {};
}

std::string PostgresServer::CreateDatabase(const std::string& name)
{
    std::string output;
    if (Run("createdb", {"-h", "127.0.0.1", "-p", std::to_string(m_port), "-U", kUser, name},
            &output) != 0) {
        return Failure("createdb " + name + " failed", output);
    }
    return {};
}

std::string PostgresServer::RunScript(const std::string& database,
                                      const std::filesystem::path& script)
{
    // Under runuser the script must be readable by the postgres user: psql reads it from
    // standard input instead, through a copy in the server's folder.
    const std::filesystem::path copy = m_folder.path() / "script.sql";
    std::error_code error;
    std::filesystem::copy_file(script, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        return "cannot copy " + script.string() + ": " + error.message();
    }
    std::filesystem::permissions(copy, std::filesystem::perms::all, error);
    std::string output;
    const int status = Run(
        "psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", copy.string(), Uri(database)}, &output);
    std::filesystem::remove(copy, error);
    return status == 0 ? std::string() : Failure("psql -f " + script.string() + " failed", output);
}

std::string PostgresServer::RunCommand(const std::string& database, const std::string& sql)
{
    std::string output;
    if (Run("psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql, Uri(database)}, &output) !=
        0) {
        return Failure("psql -c failed", output);
    }
    return {};
}

std::string PostgresServer::Query(const std::string& database, const std::string& sql)
{
    std::string output;
    if (Run("psql", {"-X", "-q", "-A", "-t", "-c", sql, Uri(database)}, &output) != 0) {
        return {};
    }
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

std::string PostgresServer::Uri(const std::string& database) const
{
    return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(m_port) + "/" +
           database;
}

} // namespace mmp::test
