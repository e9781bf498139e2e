#include "stream/winsock.h"

namespace mmp {

int StartWinsock(decltype(&::WSAStartup) startup)
{
    WSADATA data{};
    return startup(MAKEWORD(2, 2), &data);
}

bool StartWinsockForProcess()
{
    static const bool started = StartWinsock() == 0;
    return started;
}

} // namespace mmp
