#pragma once
// The worker's periods for the tests that drive the main window over a whole road: short
// pauses and keep-alive, so that a road takes moments, and reply time-outs long enough for a
// loaded machine.

#include "link/bt.h"

#include <chrono>

namespace mmp::test {

inline BTTimings QuickWindowTimings()
{
    BTTimings timings;
    timings.keepAlive = std::chrono::milliseconds(150);
    timings.searchPause = std::chrono::milliseconds(10);
    timings.pause = std::chrono::milliseconds(20);
    timings.firstReply = std::chrono::milliseconds(1500);
    timings.nextPart = std::chrono::milliseconds(1500);
    return timings;
}

} // namespace mmp::test
