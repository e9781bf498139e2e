#include "streampair.h"

#ifdef _WIN32
#include "winsockstream.h"

#include <ws2tcpip.h>
#else
#include "posixstream.h"

#include <sys/socket.h>
#endif

namespace mmp {

#ifdef _WIN32

StreamPair MakeStreamPair()
{
    // One start of Windows Sockets for the whole process, never ended. The ends are closed on
    // different threads; under Wine, the last end of a pair ending the last start while the
    // worker made the next pair now and then closed the new pair's sockets.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        return {};
    }
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET server = INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener != INVALID_SOCKET && client != INVALID_SOCKET &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        server = ::accept(listener, nullptr, nullptr);
    }
    for (const SOCKET socket : {listener, server == INVALID_SOCKET ? client : INVALID_SOCKET}) {
        if (socket != INVALID_SOCKET) {
            ::closesocket(socket);
        }
    }
    if (server == INVALID_SOCKET) {
        return {};
    }
    // Each write goes out at once, as on a radio link: no waiting to gather small frames.
    const BOOL noDelay = TRUE;
    for (const SOCKET end : {client, server}) {
        ::setsockopt(end, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                     sizeof noDelay);
    }
    const SocketFunctions functions = SocketFunctions::Real();
    return {std::make_unique<WinsockStream>(client, functions, false),
            std::make_unique<WinsockStream>(server, functions, false)};
}

#else

StreamPair MakeStreamPair()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return {};
    }
    return {std::make_unique<PosixStream>(ends[0]), std::make_unique<PosixStream>(ends[1])};
}

#endif

} // namespace mmp
