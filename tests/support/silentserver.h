#pragma once
// A loopback port that takes connections and never answers, as a hung server or a firewall that
// swallows packets does: the kernel completes the connections on the listening socket, and
// nothing reads what a client sends. No test framework in it: port() is 0 when the socket could
// not be made.

#include <string>

#ifdef _WIN32
#include "stream/winsocksession.h"

#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mmp::test {

class SilentServer
{
public:
    SilentServer()
    {
#ifdef _WIN32
        m_winsock = WinsockSession::Start();
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        using Length = int;
#else
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        using Length = socklen_t;
#endif
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Length length = sizeof address;
        if (m_listener != kNone &&
            ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 16) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentServer()
    {
        Close();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const
    {
        return m_port;
    }
    // "postgresql://bench@127.0.0.1:PORT/history": a PostgreSQL history that never answers.
    std::string Uri() const
    {
        return "postgresql://bench@127.0.0.1:" + std::to_string(m_port) + "/history";
    }
    // Its connections are refused from here on.
    void Close()
    {
        if (m_listener != kNone) {
#ifdef _WIN32
            ::closesocket(m_listener);
#else
            ::close(m_listener);
#endif
            m_listener = kNone;
        }
    }

private:
#ifdef _WIN32
    static constexpr SOCKET kNone = INVALID_SOCKET;
    WinsockSession m_winsock;
    SOCKET m_listener = kNone;
#else
    static constexpr int kNone = -1;
    int m_listener = kNone;
#endif
    int m_port = 0;
};

} // namespace mmp::test
