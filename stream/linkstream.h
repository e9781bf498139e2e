#pragma once
// A connected byte stream to the meter.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mmp {

// A send that finds no room for this long, not one byte going out, fails the stream: a meter
// that stops reading ends the exchange instead of holding the worker. Each stream's own bound
// may be shorter (the tests').
inline constexpr std::chrono::milliseconds kSendRoomTimeout{15'000};

class LinkStream
{
public:
    enum class Wait
    {
        Readable, // data, a hang-up or an error waits: the next Receive tells which
        TimedOut,
        Failed,
    };

    virtual ~LinkStream() = default;
    // Sends all len bytes; false when the stream failed, or found no room for its send bound.
    virtual bool Send(const std::uint8_t* data, std::size_t len) = 0;
    virtual Wait WaitReadable(std::chrono::microseconds timeout) = 0;
    static constexpr std::ptrdiff_t kClosed = 0; // the peer closed the stream
    static constexpr std::ptrdiff_t kError = -1;
    static constexpr std::ptrdiff_t kAgain = -2; // nothing to read after all: wait again
    // The count received (1..max), or one of the three above.
    virtual std::ptrdiff_t Receive(std::uint8_t* data, std::size_t max) = 0;
    // Idempotent; the stream is unusable afterwards.
    virtual void Close() = 0;
};

} // namespace mmp
