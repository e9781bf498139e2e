#include "tcplistener.h"

#include "stream/loopback.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include "stream/winsocksession.h"
#include "stream/winsockstream.h"

#include <ws2tcpip.h>
#else
#include "stream/posixstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mmp {
namespace {

constexpr int kPollMs = 200;

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
using Length = int;

void CloseSocket(Socket socket)
{
    ::closesocket(socket);
}

bool WaitForConnection(Socket listener)
{
    fd_set ready;
    ready.fd_count = 1;
    ready.fd_array[0] = listener;
    timeval wait{0, kPollMs * 1000};
    return ::select(0, &ready, nullptr, nullptr, &wait) > 0;
}

Socket Accept(Socket listener)
{
    return ::accept(listener, nullptr, nullptr);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
using Length = socklen_t;

void CloseSocket(Socket socket)
{
    ::close(socket);
}

bool WaitForConnection(Socket listener)
{
    pollfd ready{listener, POLLIN, 0};
    return ::poll(&ready, 1, kPollMs) > 0;
}

Socket Accept(Socket listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

} // namespace

TcpListener::TcpListener() : m_socket(static_cast<std::uintptr_t>(kNoSocket))
{
#ifdef _WIN32
    m_winsock = std::make_unique<WinsockSession>(WinsockSession::Start());
#endif
}

TcpListener::~TcpListener()
{
    const auto listener = static_cast<Socket>(m_socket);
    if (listener != kNoSocket) {
        CloseSocket(listener);
    }
}

bool TcpListener::Listen(std::uint16_t port)
{
#ifdef _WIN32
    if (!m_winsock->started()) {
        return false;
    }
#endif
    if (static_cast<Socket>(m_socket) != kNoSocket) {
        return false;
    }
#ifdef _WIN32
    const Socket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    const Socket listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#endif
    if (listener == kNoSocket) {
        return false;
    }
    m_socket = static_cast<std::uintptr_t>(listener);
#ifndef _WIN32
    // A port given again soon after an earlier run is free at once. (On Windows the option would
    // let another program take the port from under us.)
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
    sockaddr_in address = LoopbackAddress(port);
    Length length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    m_port = ntohs(address.sin_port);
    return true;
}

void TcpListener::Serve(VirtualMeter& meter, const std::atomic<bool>& stop)
{
    const auto listener = static_cast<Socket>(m_socket);
    while (!stop && m_port != 0) {
        if (!WaitForConnection(listener)) {
            continue;
        }
        const Socket connection = Accept(listener);
        if (connection == kNoSocket) {
            continue;
        }
        SendAtOnce(connection);
#ifdef _WIN32
        WinsockStream stream(connection, SocketFunctions::Real(), *m_winsock);
#else
        PosixStream stream(connection);
#endif
        meter.Serve(stream, stop);
    }
}

int ServeTcp(VirtualMeter& meter, std::uint16_t port, const std::atomic<bool>& stop)
{
    TcpListener listener;
    if (!listener.Listen(port)) {
        std::fprintf(stderr, "mmp-virtual-meter: cannot listen on 127.0.0.1:%u\n",
                     static_cast<unsigned>(port));
        return EXIT_FAILURE;
    }
    std::printf("mmp-virtual-meter: listening on 127.0.0.1:%u\n",
                static_cast<unsigned>(listener.port()));
    std::fflush(stdout);
    listener.Serve(meter, stop);
    return EXIT_SUCCESS;
}

} // namespace mmp
