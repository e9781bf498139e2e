#pragma once
// The one way Windows Sockets is started in the program: every user holds a WinsockSession for
// as long as its sockets live, and the start ends when the last copy of its session goes. The
// users: the Windows Bluetooth stack's links, the socket stack's links (dlmx --via), the virtual
// meter's TCP port and the stream pairs, which share the process's session.

#include <memory>
#include <winsock2.h>

namespace mmp {

class WinsockSession
{
public:
    using Startup = decltype(&::WSAStartup);
    using Cleanup = decltype(&::WSACleanup);

    // Holds no start.
    WinsockSession() = default;

    // Starts Windows Sockets 2.2 through startup (the real WSAStartup, or a test's fake in its
    // place); cleanup ends the start when the session's last copy goes. Windows counts starts
    // itself, so each user may hold a session of its own.
    static WinsockSession Start(Startup startup = &::WSAStartup, Cleanup cleanup = &::WSACleanup);

    // The process's session, started on the first call and held until the process ends. For
    // the stream pairs: their ends close on other threads than the one that makes the next pair,
    // and under Wine the last end ending the last start while the worker made the next pair now
    // and then closed the new pair's sockets. Each end holds a copy too.
    static WinsockSession Process();

    bool started() const { return m_start != nullptr; }
    // 0 once started, or WSAStartup's own code (it returns its code itself; WSAGetLastError is
    // not to be asked after it).
    int error() const { return m_error; }
    // Lets go of this copy: the start ends if it was the last.
    void Release() { m_start.reset(); }

private:
    struct Held;
    std::shared_ptr<Held> m_start;
    int m_error = 0;
};

} // namespace mmp
