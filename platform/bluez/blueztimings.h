#pragma once
// How long the BlueZ stack waits for BlueZ, shared by its parts; tests pass shorter ones.

#include <chrono>

namespace mmp {

struct BluezTimings
{
    // One round of the search: 3 units of 1.28 s. The radios' discovery runs on across rounds.
    std::chrono::milliseconds inquiry{3840};
    // ConnectProfile may wait for the meter's service discovery and its authentication.
    std::chrono::milliseconds connectProfile{60'000};
    // The bound of each call made on the main thread (binding, unbinding, closing a link at
    // exit) and of every DisconnectProfile and UnregisterProfile: a BlueZ that hangs holds the
    // window no longer.
    std::chrono::milliseconds mainThreadCall{3000};
    // Pair waits for the page, and for the operator to type the PIN: BlueZ gives an agent 60 s
    // for its answer (REQUEST_TIMEOUT in src/agent.c).
    std::chrono::milliseconds pair{90'000};
    // That time of BlueZ's: the operator is shown how much of it is left, and the question goes
    // when it is up.
    std::chrono::milliseconds agentAnswer{60'000};
};

} // namespace mmp
