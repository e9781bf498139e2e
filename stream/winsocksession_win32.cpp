#include "stream/linklog.h"
#include "stream/winsocksession.h"

namespace mmp {

// One start, ended when its last holder lets go.
struct WinsockSession::Held
{
    Cleanup cleanup;

    explicit Held(Cleanup end) : cleanup(end) {}
    ~Held()
    {
        if (cleanup() == SOCKET_ERROR) {
            // The code is read before anything else can change it.
            const int code = WSAGetLastError();
            if (LinkLogEnabled()) {
                LinkLog("WSACleanup: SOCKET_ERROR, WSAGetLastError %s",
                        Win32ErrorText(static_cast<unsigned long>(code)).c_str());
            }
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

WinsockSession WinsockSession::Start(Startup startup, Cleanup cleanup)
{
    WinsockSession session;
    WSADATA data{};
    session.m_error = startup(MAKEWORD(2, 2), &data);
    if (session.m_error == 0) {
        session.m_start = std::make_shared<Held>(cleanup);
    }
    return session;
}

WinsockSession WinsockSession::Process()
{
    static const WinsockSession session = Start();
    return session;
}

} // namespace mmp
