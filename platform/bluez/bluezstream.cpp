/*
 * Closes the socket once, with the pending callback doubling as the open flag.
 */
#include "bluezstream.h"

#include <utility>

namespace mmp {

BluezStream::BluezStream(int fd, std::function<void()> closed)
    : PosixStream(fd), m_closed(std::move(closed))
{
}

BluezStream::~BluezStream()
{
    Close();
}

void BluezStream::Close()
{
    if (!m_closed) {
        return;
    }
    PosixStream::Close();
    // Emptied before it runs, so a nested Close returns early.
    std::exchange(m_closed, nullptr)();
}

} // namespace mmp
