// What the tests' PostgreSQL server does alike on both platforms, through Query and RunCommand.
#include "tests/support/postgresserver.h"

namespace mmp::test {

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

} // namespace mmp::test
