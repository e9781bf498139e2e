#pragma once
// A LinkStream over a connected socket descriptor. The descriptor may be non-blocking (BlueZ
// hands one over that way and shares the flag with its own copy): sends wait for room, under
// the send bound on either kind, and a wake-up without data reads as kAgain.

#include "stream/linkstream.h"

namespace mmp {

class PosixStream : public LinkStream
{
public:
    // Takes ownership of fd. A send fails after sendRoomTimeout without room.
    explicit PosixStream(int fd, std::chrono::milliseconds sendRoomTimeout = kSendRoomTimeout);
    ~PosixStream() override;
    PosixStream(const PosixStream&) = delete;
    PosixStream& operator=(const PosixStream&) = delete;

    bool Send(const std::uint8_t* data, std::size_t len) override;
    Wait WaitReadable(std::chrono::microseconds timeout) override;
    std::ptrdiff_t Receive(std::uint8_t* data, std::size_t max) override;
    // Shuts both directions down, then closes: a peer holding a copy of the socket still
    // sees the end.
    void Close() override;

    int fd() const { return m_fd; }

private:
    int m_fd;
    std::chrono::milliseconds m_sendRoomTimeout;
};

} // namespace mmp
