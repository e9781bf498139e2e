#pragma once
// A loopback port that takes connections and never answers, as a hung server or a firewall that
// swallows packets does: the kernel completes the connections on the listening socket, and
// nothing reads what a client sends. No test framework in it: port() is 0 when the socket could
// not be made.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace mmp::test {

class SilentServer
{
public:
    SilentServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener >= 0 &&
            ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 16) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentServer() { Close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return m_port; }
    // "postgresql://bench@127.0.0.1:PORT/history": a PostgreSQL history that never answers.
    std::string Uri() const
    {
        return "postgresql://bench@127.0.0.1:" + std::to_string(m_port) + "/history";
    }
    // Its connections are refused from here on.
    void Close()
    {
        if (m_listener >= 0) {
            ::close(m_listener);
            m_listener = -1;
        }
    }

private:
    int m_listener = -1;
    int m_port = 0;
};

} // namespace mmp::test
