#pragma once
// A Bluetooth stack whose meter is whoever holds the far ends: each stream it opens is one end of
// a socket pair, and the other end waits here until the one playing the meter takes it (a test
// that speaks the meter's bytes itself, a fuzzer). The meter is always in range and every open
// succeeds, so that what happens on the link is the player's alone.

#include "link/bluetoothstack.h"
#include "sim/virtualmeteraddress.h"
#include "stream/posixstream.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace mmp {

class SocketPairStack : public BluetoothStack
{
public:
    static constexpr BluetoothAddress kAddress{kVirtualMeterAddress};

    SocketPairStack() = default;
    SocketPairStack(const SocketPairStack&) = delete;
    SocketPairStack& operator=(const SocketPairStack&) = delete;

    // The far end of the oldest stream not taken yet, waiting up to `timeout` for one to be
    // opened; nullptr when none was.
    std::unique_ptr<PosixStream> TakePeer(std::chrono::milliseconds timeout);

    void BindBluetoothFunctions() override;
    void UnbindBluetoothFunctions() override;
    bool BluetoothBound() const override;
    DeviceSearch FindDevice(std::string_view deviceName) override;
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_opened;
    std::deque<std::unique_ptr<PosixStream>> m_peers;
    bool m_bound = false;
};

} // namespace mmp
