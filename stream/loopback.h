#pragma once
// TCP on the loopback interface, where the virtual meter stands in for the radio link on every
// platform (Windows has no Unix sockets), and where Windows makes its stream pairs.

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

namespace mmp {

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// 127.0.0.1:port, port in host order; 0 lets bind pick a free one.
sockaddr_in LoopbackAddress(std::uint16_t port);

// Each write goes out at once, as on a radio link: the meter's frames are small and each waits
// for its answer, so none is held back to be gathered with the next.
void SendAtOnce(NativeSocket socket);

} // namespace mmp
