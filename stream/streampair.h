#pragma once
// Two connected streams, one at each end: a Unix socket pair, or on Windows a TCP connection
// over the loopback interface (Windows has no socket pairs).

#include "stream/linkstream.h"

#include <memory>

namespace mmp {

struct StreamPair
{
    std::unique_ptr<LinkStream> first;
    std::unique_ptr<LinkStream> second;
};

// Both ends empty when the pair cannot be made. Each end's send fails after sendRoomTimeout
// without room.
StreamPair MakeStreamPair(std::chrono::milliseconds sendRoomTimeout = kSendRoomTimeout);

} // namespace mmp
