#include "meterlink.h"

#include "stream/linklog.h"

#include <algorithm>
#include <cassert>
#include <string>

namespace mmp {

MeterLink::MeterLink(BluetoothStack& stack, MeterLinkEvents& events,
                     std::chrono::microseconds firstReply, std::chrono::microseconds nextPart)
    : m_stack(stack), m_events(events), m_firstReply(firstReply), m_nextPart(nextPart)
{
}

bool MeterLink::OpenLink(BluetoothAddress address)
{
    m_linkSocket = m_stack.OpenStream(address);
    m_openFailure = m_linkSocket ? ConnectFailure::None : m_stack.LastOpenFailure();
    if (LinkLogEnabled()) {
        LinkLog("link to %s %s%s", address.ToString().c_str(),
                m_linkSocket ? "open" : "not opened: ",
                m_linkSocket ? "" : std::string(ConnectFailureName(m_openFailure)).c_str());
    }
    if (!m_linkSocket) {
        return false;
    }
    m_events.LampIdle();
    return true;
}

void MeterLink::CloseLink()
{
    if (m_linkSocket) {
        m_linkSocket->Close();
        m_linkSocket.reset();
        LinkLog("link closed");
    }
    m_events.LampOff();
}

// Only exchanges of 3 bytes or more move the lamp: the keep-alive ping would make it flicker.
bool MeterLink::ExchangeFrame(std::size_t len, std::size_t size)
{
    assert(len <= kIoBufferSize && size <= kIoBufferSize);
    const bool large = len + size >= 3;
    if (large) {
        m_events.LampBusy();
    }
    const std::uint8_t command = m_ioBuffer[0];
    const bool sent = m_linkSocket->Send(m_ioBuffer.data(), len);
    LinkLog("frame %02X, %zu bytes: %s", command, len, sent ? "sent" : "send failed");
    if (!sent) {
        m_events.ExchangeFailed(LinkFault::SendFailed);
    }
    const bool done = sent && ReceiveReply(size);
    if (large) {
        m_events.LampIdle();
    }
    return done;
}

// The first part of a reply has firstReply to begin; every further part has nextPart after
// the one before, so a reply has no bound of its own as long as parts keep coming.
bool MeterLink::ReceiveReply(std::size_t size)
{
    using Clock = std::chrono::steady_clock;
    std::size_t total = 0;
    Clock::time_point deadline = Clock::now() + m_firstReply;
    while (total < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (m_linkSocket->WaitReadable(std::max(left, std::chrono::microseconds::zero())) !=
            LinkStream::Wait::Readable) {
            LinkLog("reply: %zu of %zu bytes, then nothing in time", total, size);
            m_events.ExchangeFailed(LinkFault::NoReply);
            return false;
        }
        const std::ptrdiff_t count = m_linkSocket->Receive(m_ioBuffer.data() + total, size - total);
        if (count == LinkStream::kAgain) {
            continue; // woken without data: the same wait goes on
        }
        if (count <= 0) {
            LinkLog("reply: %zu of %zu bytes, then the link %s", total, size,
                    count == LinkStream::kClosed ? "closed" : "failed");
            m_events.ExchangeFailed(count == LinkStream::kClosed ? LinkFault::Closed
                                                                 : LinkFault::Failed);
            return false; // a meter that closed the link will never send the rest
        }
        total += static_cast<std::size_t>(count);
        deadline = Clock::now() + m_nextPart;
    }
    if (size > 0) {
        LinkLog("reply %02X, %zu bytes", m_ioBuffer[0], size);
    }
    return true;
}

} // namespace mmp
