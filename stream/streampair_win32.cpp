#include "stream/loopback.h"
#include "stream/streampair.h"
#include "stream/winsocksession.h"
#include "stream/winsockstream.h"

#include <ws2tcpip.h>

namespace mmp {

StreamPair MakeStreamPair(std::chrono::milliseconds sendRoomTimeout)
{
    // The ends are closed on different threads: they hold the process's session.
    const WinsockSession session = WinsockSession::Process();
    if (!session.started()) {
        return {};
    }
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET server = INVALID_SOCKET;
    sockaddr_in address = LoopbackAddress(0);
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
    SendAtOnce(client);
    SendAtOnce(server);
    const SocketFunctions functions = SocketFunctions::Real();
    return {std::make_unique<WinsockStream>(client, functions, session, sendRoomTimeout),
            std::make_unique<WinsockStream>(server, functions, session, sendRoomTimeout)};
}

} // namespace mmp
