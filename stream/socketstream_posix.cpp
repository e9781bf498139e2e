#include "stream/linklog.h"
#include "stream/posixstream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mmp {

PosixStream::PosixStream(int fd, std::chrono::milliseconds sendRoomTimeout)
    : m_fd(fd), m_sendRoomTimeout(sendRoomTimeout)
{
}

PosixStream::~PosixStream()
{
    Close();
}

// MSG_DONTWAIT: a blocking descriptor (a socket pair, a --via connection) waits for room here,
// under the bound, never inside send. The bound runs from the last byte that went out, so a
// wake-up that brings no room does not start it afresh.
bool PosixStream::Send(const std::uint8_t* data, std::size_t len)
{
    using namespace std::chrono;
    std::size_t sent = 0;
    auto deadline = steady_clock::now() + m_sendRoomTimeout;
    while (sent < len) {
        const ssize_t count = ::send(m_fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            deadline = steady_clock::now() + m_sendRoomTimeout;
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // poll counts in milliseconds: round up, so the bound is never cut short.
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            pollfd room{m_fd, POLLOUT, 0};
            const int ready = left > 0 ? ::poll(&room, 1, static_cast<int>(left)) : 0;
            if (ready > 0 || (ready < 0 && errno == EINTR)) {
                continue; // room, or a hang-up or an error that the next send reports
            }
            if (ready == 0) {
                LinkLog("send: no room for %lld ms, %zu of %zu bytes sent",
                        static_cast<long long>(m_sendRoomTimeout.count()), sent, len);
            }
        }
        return false;
    }
    return true;
}

LinkStream::Wait PosixStream::WaitReadable(std::chrono::microseconds timeout)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        const auto left = duration_cast<microseconds>(deadline - steady_clock::now());
        // poll counts in milliseconds: round up, so a wait never ends early.
        const int ms = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
        pollfd readable{m_fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, ms);
        if (ready > 0) {
            return Wait::Readable; // data, hang-up or error: Receive tells which
        }
        if (ready == 0) {
            return Wait::TimedOut;
        }
        if (errno != EINTR) {
            return Wait::Failed;
        }
    }
}

std::ptrdiff_t PosixStream::Receive(std::uint8_t* data, std::size_t max)
{
    while (true) {
        const ssize_t count = ::recv(m_fd, data, max, 0);
        if (count >= 0) {
            return count; // 0: the peer closed the stream
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? kAgain : kError;
    }
}

void PosixStream::Close()
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace mmp
