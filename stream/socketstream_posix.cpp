#include "stream/posixstream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mmp {
namespace {

// A send that finds no room waits this long for it before the stream counts as failed.
constexpr int kSendRoomTimeoutMs = 15'000;

} // namespace

PosixStream::PosixStream(int fd) : m_fd(fd)
{
}

PosixStream::~PosixStream()
{
    Close();
}

bool PosixStream::Send(const std::uint8_t* data, std::size_t len)
{
    std::size_t sent = 0;
    while (sent < len) {
        const ssize_t count = ::send(m_fd, data + sent, len - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{m_fd, POLLOUT, 0};
            const int ready = ::poll(&room, 1, kSendRoomTimeoutMs);
            if (ready > 0 && (room.revents & POLLOUT) != 0) {
                continue;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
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
