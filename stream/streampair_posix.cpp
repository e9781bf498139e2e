#include "stream/posixstream.h"
#include "stream/streampair.h"

#include <sys/socket.h>

namespace mmp {

StreamPair MakeStreamPair(std::chrono::milliseconds sendRoomTimeout)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return {};
    }
    return {std::make_unique<PosixStream>(ends[0], sendRoomTimeout),
            std::make_unique<PosixStream>(ends[1], sendRoomTimeout)};
}

} // namespace mmp
