#pragma once
// A LinkStream over a connected Windows socket: the RFCOMM link of the Windows Bluetooth stack,
// and the virtual meter's loopback connections. The stream puts the socket into non-blocking
// mode, so that a send that finds no room waits in select, under the send bound, instead of in
// send without one. Its calls go through a table of function pointers so that the stack's tests
// can put fakes in their place.

#include "stream/linkstream.h"
#include "stream/winsocksession.h"

#include <winsock2.h>

namespace mmp {

// The Windows Sockets calls an open stream makes.
struct SocketFunctions
{
    decltype(&::send) send;
    decltype(&::recv) recv;
    decltype(&::select) select;
    decltype(&::closesocket) closesocket;
    decltype(&::ioctlsocket) ioctlsocket;

    static SocketFunctions Real();
};

class WinsockStream : public LinkStream
{
public:
    // Takes ownership of socket, and holds session, the start of Windows Sockets the socket
    // lives under, until it closes. A send fails after sendRoomTimeout without room.
    WinsockStream(SOCKET socket, const SocketFunctions& functions, WinsockSession session,
                  std::chrono::milliseconds sendRoomTimeout = kSendRoomTimeout);
    ~WinsockStream() override;
    WinsockStream(const WinsockStream&) = delete;
    WinsockStream& operator=(const WinsockStream&) = delete;

    bool Send(const std::uint8_t* data, std::size_t len) override;
    Wait WaitReadable(std::chrono::microseconds timeout) override;
    std::ptrdiff_t Receive(std::uint8_t* data, std::size_t max) override;
    // Closes the socket without shutting a direction down first.
    void Close() override;

    SOCKET socket() const { return m_socket; }

private:
    // Until the deadline, as select answers: above 0 when the socket can take more (or has
    // failed: the next send tells), 0 when the deadline passed first, SOCKET_ERROR (logged).
    int WaitForRoom(std::chrono::steady_clock::time_point deadline);

    SOCKET m_socket;
    SocketFunctions m_functions;
    WinsockSession m_session;
    std::chrono::milliseconds m_sendRoomTimeout;
};

} // namespace mmp
