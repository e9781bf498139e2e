#pragma once
// The link to the meter: opens a stream to it through the Bluetooth stack, performs one framed
// exchange at a time through IoBuffer under the reply time-outs, and closes the stream. It never
// looks at what a frame means; the worker's commands build the request at the start of IoBuffer
// and read the reply there. The worker's thread runs it, and destruction's CloseLink.

#include "bluetoothaddress.h"
#include "bluetoothstack.h"
#include "connectfailure.h"
#include "meterlinkevents.h"
#include "protocol/meterprotocol.h"
#include "stream/linkstream.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mmp {

class MeterLink
{
public:
    // The first part of a reply has firstReply to begin, each further part nextPart after the
    // one before: 5 s and 15 s, each with 500 microseconds more.
    static constexpr std::chrono::microseconds kFirstReply{5'000'500};
    static constexpr std::chrono::microseconds kNextPart{15'000'500};

    MeterLink(BluetoothStack& stack, MeterLinkEvents& events,
              std::chrono::microseconds firstReply = kFirstReply,
              std::chrono::microseconds nextPart = kNextPart);
    MeterLink(const MeterLink&) = delete;
    MeterLink& operator=(const MeterLink&) = delete;

    // True when the stream to the meter is open; the lamp turns idle. Otherwise openFailure()
    // says why, and the lamp stays as it was.
    bool OpenLink(BluetoothAddress address);
    ConnectFailure openFailure() const { return m_openFailure; }
    // Closes the stream, when one is open, without sending anything; the lamp goes off either
    // way.
    void CloseLink();

    // Sends the first len bytes of IoBuffer and receives exactly size bytes into its start.
    // Only while a link is open.
    bool ExchangeFrame(std::size_t len, std::size_t size);

    // Where every request is built and every reply lands.
    std::array<std::uint8_t, kIoBufferSize>& IoBuffer() { return m_ioBuffer; }

private:
    bool ReceiveReply(std::size_t size);

    BluetoothStack& m_stack;
    MeterLinkEvents& m_events;
    const std::chrono::microseconds m_firstReply;
    const std::chrono::microseconds m_nextPart;
    ConnectFailure m_openFailure = ConnectFailure::None; // of the last OpenLink
    std::unique_ptr<LinkStream> m_linkSocket;
    std::array<std::uint8_t, kIoBufferSize> m_ioBuffer{};
};

} // namespace mmp
