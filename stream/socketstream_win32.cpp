#include "stream/linklog.h"
#include "stream/winsockstream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace mmp {
namespace {

// code: WSAGetLastError's, read before anything else could change it.
void LogSocketError(const char* call, int code)
{
    if (LinkLogEnabled()) {
        LinkLog("%s: SOCKET_ERROR, WSAGetLastError %s", call,
                Win32ErrorText(static_cast<unsigned long>(code)).c_str());
    }
}

void LogSocketError(const char* call)
{
    LogSocketError(call, WSAGetLastError());
}

timeval SelectTime(std::chrono::microseconds wait)
{
    using namespace std::chrono;
    wait = std::max(wait, microseconds::zero());
    const auto whole = duration_cast<seconds>(wait);
    timeval time{};
    time.tv_sec = static_cast<long>(whole.count());
    time.tv_usec = static_cast<long>((wait - whole).count());
    return time;
}

fd_set SetOf(SOCKET socket)
{
    fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = socket;
    return set;
}

} // namespace

SocketFunctions SocketFunctions::Real()
{
    return {&::send, &::recv, &::select, &::closesocket, &::ioctlsocket};
}

// Without non-blocking mode a send waits for room inside send, with no bound; the stream still
// works, and the log says why a meter that stops reading would hold it.
WinsockStream::WinsockStream(SOCKET socket, const SocketFunctions& functions,
                             WinsockSession session, std::chrono::milliseconds sendRoomTimeout)
    : m_socket(socket), m_functions(functions), m_session(std::move(session)),
      m_sendRoomTimeout(sendRoomTimeout)
{
    u_long nonBlocking = 1;
    if (m_functions.ioctlsocket(m_socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        LogSocketError("ioctlsocket FIONBIO");
    }
}

WinsockStream::~WinsockStream()
{
    Close();
}

// A send may take fewer bytes than it was given: it goes on until every byte is out. Without
// room it waits in select for the socket to take more, never longer than the bound from the last
// byte that went out, so a wake-up that brings no room does not start it afresh. (A blocking
// send under SO_SNDTIMEO would leave the socket in an indeterminate state after its time-out,
// Microsoft says.)
bool WinsockStream::Send(const std::uint8_t* data, std::size_t len)
{
    using Clock = std::chrono::steady_clock;
    std::size_t sent = 0;
    auto deadline = Clock::now() + m_sendRoomTimeout;
    while (sent < len) {
        const int chunk = static_cast<int>(std::min<std::size_t>(len - sent, INT_MAX));
        const int count =
            m_functions.send(m_socket, reinterpret_cast<const char*>(data + sent), chunk, 0);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            deadline = Clock::now() + m_sendRoomTimeout;
            continue;
        }
        if (count != SOCKET_ERROR) {
            return false;
        }
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            LogSocketError("send", code);
            return false;
        }
        const int ready = WaitForRoom(deadline);
        if (ready > 0) {
            continue; // room, or an error that the next send reports
        }
        if (ready == 0) {
            LinkLog("send: no room for %lld ms, %zu of %zu bytes sent",
                    static_cast<long long>(m_sendRoomTimeout.count()), sent, len);
        }
        return false;
    }
    return true;
}

int WinsockStream::WaitForRoom(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    // select counts in microseconds: round up, so the bound is never cut short.
    const auto left = ceil<microseconds>(deadline - steady_clock::now());
    if (left <= microseconds::zero()) {
        return 0;
    }
    timeval time = SelectTime(left);
    fd_set writable = SetOf(m_socket);
    // The first argument is there for Berkeley sockets only; Windows ignores it.
    const int ready = m_functions.select(0, nullptr, &writable, nullptr, &time);
    if (ready == SOCKET_ERROR) {
        LogSocketError("select (room to send)");
    }
    return ready;
}

LinkStream::Wait WinsockStream::WaitReadable(std::chrono::microseconds timeout)
{
    timeval time = SelectTime(timeout);
    fd_set readable = SetOf(m_socket);
    // The first argument is there for Berkeley sockets only; Windows ignores it.
    const int ready = m_functions.select(0, &readable, nullptr, nullptr, &time);
    if (ready == SOCKET_ERROR) {
        LogSocketError("select");
        return Wait::Failed;
    }
    return ready == 0 ? Wait::TimedOut : Wait::Readable;
}

std::ptrdiff_t WinsockStream::Receive(std::uint8_t* data, std::size_t max)
{
    const int count = m_functions.recv(m_socket, reinterpret_cast<char*>(data),
                                       static_cast<int>(std::min<std::size_t>(max, INT_MAX)), 0);
    if (count == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
            return kAgain; // nothing to read after all
        }
        LogSocketError("recv", code);
        return kError;
    }
    return count; // 0: the peer closed the stream
}

void WinsockStream::Close()
{
    if (m_socket == INVALID_SOCKET) {
        return;
    }
    if (m_functions.closesocket(m_socket) == SOCKET_ERROR) {
        LogSocketError("closesocket");
    }
    m_socket = INVALID_SOCKET;
    m_session.Release();
}

} // namespace mmp
