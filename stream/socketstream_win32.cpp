#include "stream/linklog.h"
#include "stream/winsockstream.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace mmp {
namespace {

// The code is read before anything else can change it.
void LogSocketError(const char* call)
{
    const int code = WSAGetLastError();
    if (LinkLogEnabled()) {
        LinkLog("%s: SOCKET_ERROR, WSAGetLastError %s", call,
                Win32ErrorText(static_cast<unsigned long>(code)).c_str());
    }
}

} // namespace

SocketFunctions SocketFunctions::Real()
{
    return {&::send, &::recv, &::select, &::closesocket};
}

WinsockStream::WinsockStream(SOCKET socket, const SocketFunctions& functions,
                             WinsockSession session)
    : m_socket(socket), m_functions(functions), m_session(std::move(session))
{
}

WinsockStream::~WinsockStream()
{
    Close();
}

// A send may take fewer bytes than it was given: it goes on until every byte is out.
bool WinsockStream::Send(const std::uint8_t* data, std::size_t len)
{
    std::size_t sent = 0;
    while (sent < len) {
        const int chunk = static_cast<int>(std::min<std::size_t>(len - sent, INT_MAX));
        const int count =
            m_functions.send(m_socket, reinterpret_cast<const char*>(data + sent), chunk, 0);
        if (count == SOCKET_ERROR || count <= 0) {
            if (count == SOCKET_ERROR) {
                LogSocketError("send");
            }
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

LinkStream::Wait WinsockStream::WaitReadable(std::chrono::microseconds timeout)
{
    using namespace std::chrono;
    const auto wait = std::max(timeout, microseconds::zero());
    const auto seconds = duration_cast<std::chrono::seconds>(wait);
    timeval time{};
    time.tv_sec = static_cast<long>(seconds.count());
    time.tv_usec = static_cast<long>((wait - seconds).count());
    fd_set readable;
    readable.fd_count = 1;
    readable.fd_array[0] = m_socket;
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
        LogSocketError("recv");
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
