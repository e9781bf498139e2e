#pragma once
// The virtual meter on a TCP port of the loopback interface: a stand-in for the radio link that
// works alike on Linux and on Windows, where there are no Unix sockets to inherit.

#include "virtualmeter.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace mmp {

class WinsockSession;

class TcpListener
{
public:
    // On Windows, holds a start of Windows Sockets for its whole life.
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on 127.0.0.1:port; 0 takes a free port that the system picks.
    bool Listen(std::uint16_t port);
    // The port listened on.
    std::uint16_t port() const { return m_port; }
    // Serves one connection after another until stop turns true (looked at about every 200 ms).
    void Serve(VirtualMeter& meter, const std::atomic<bool>& stop);

private:
    std::uintptr_t m_socket; // a descriptor or a SOCKET
    std::uint16_t m_port = 0;
#ifdef _WIN32
    // Kept out of the header: Windows' headers would come with it, and their macros.
    std::unique_ptr<WinsockSession> m_winsock; // the served connections hold it too
#endif
};

// mmp-virtual-meter --tcp PORT: listens, prints "mmp-virtual-meter: listening on
// 127.0.0.1:PORT" with the port it got, and serves until stop. Returns the exit status.
int ServeTcp(VirtualMeter& meter, std::uint16_t port, const std::atomic<bool>& stop);

} // namespace mmp
