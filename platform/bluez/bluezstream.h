#pragma once
// The stream of an open Serial Port link through BlueZ. Closing it shuts the socket down and
// then lets the stack let go of what it holds for the link: BlueZ keeps a copy of the socket,
// and while it holds the link the next ConnectProfile would succeed without handing a new
// socket over; and the profile's registration is held only while a link is open.

#include "stream/posixstream.h"

#include <functional>

namespace mmp {

class BluezStream : public PosixStream
{
public:
    // Takes ownership of fd, the socket BlueZ handed over. closed runs once, after the socket
    // is closed, on the thread that closes the stream (the worker's, or the main thread when
    // the worker's destruction closes a link still open).
    BluezStream(int fd, std::function<void()> closed);
    ~BluezStream() override;

    void Close() override;

private:
    std::function<void()> m_closed;
};

} // namespace mmp
