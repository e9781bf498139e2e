#include "metersession.h"

#include "protocol/meterprotocol.h"

namespace mmp {

MeterSession::MeterSession(BluetoothStack& stack, SessionOptions options)
    : m_stack(stack), m_options(options)
{
    m_stack.setAddress(options.address);
    m_bt = std::make_unique<BT>(m_notifications, m_mainThread, m_stack, options.timings);
    m_bt->Resume();
}

MeterSession::~MeterSession()
{
    m_bt.reset();
}

BluetoothAddress MeterSession::address() const
{
    return m_stack.openedAddress().value_or(BluetoothAddress());
}

void MeterSession::StayWithThisMeter()
{
    if (const auto opened = m_stack.openedAddress()) {
        m_stack.setAddress(opened);
    }
}

bool MeterSession::Connected() const
{
    return m_bt->linkState() == LinkState::Connected;
}

void MeterSession::ServeUntil(const std::function<bool()>& finished)
{
    m_mainThread.ServeUntil(finished);
}

SessionOutcome MeterSession::Connect()
{
    const HeadlessNotifications::Counts before = m_notifications.counts();
    const HeadlessNotifications::Counts& now = m_notifications.counts();
    const auto noRadio = [&] { return now.noRadio > before.noRadio; };
    const auto found = [&] { return now.connectingShown > before.connectingShown; };

    m_bt->RequestSearch();
    const bool ended =
        m_mainThread.ServeUntil([&] { return noRadio() || found(); }, m_options.searchTime);
    if (!ended) {
        // The worker looks at the cancel between two searches; a meter found by the search
        // under way is connected all the same.
        m_bt->CancelSearch();
        ServeUntil([&] {
            return noRadio() || found() ||
                   (now.searchesHidden > before.searchesHidden &&
                    m_bt->linkState() == LinkState::Idle);
        });
    }
    if (noRadio()) {
        return SessionOutcome::NoRadio;
    }
    if (!found()) {
        return SessionOutcome::NoMeter;
    }
    ServeUntil([&] { return now.connectingHidden > before.connectingHidden; });
    if (now.connectedViews == before.connectedViews) {
        return SessionOutcome::OpenFailed;
    }
    ServeUntil([&] {
        return (now.shown > before.shown && Connected()) || now.linksLost > before.linksLost;
    });
    if (now.linksLost > before.linksLost) {
        return SessionOutcome::LinkLost;
    }
    m_record = *m_notifications.shown();
    return SessionOutcome::Done;
}

SessionOutcome MeterSession::Write(const ParamBlock& record)
{
    const HeadlessNotifications::Counts before = m_notifications.counts();
    const HeadlessNotifications::Counts& now = m_notifications.counts();
    // Only the worker leaves Connected, and only through a request or a loss: a link that is
    // still up here gets the request.
    if (!Connected()) {
        return SessionOutcome::LinkLost;
    }
    m_notifications.setRecordToWrite(record);
    m_bt->RequestSendParameters();
    ServeUntil([&] {
        return (now.collected > before.collected && Connected()) ||
               now.linksLost > before.linksLost;
    });
    return now.linksLost > before.linksLost ? LossOf(CmdWriteParameters) : SessionOutcome::Done;
}

SessionOutcome MeterSession::Upload(std::unique_ptr<DataRecordList> records,
                                    UploadProgress& progress)
{
    const HeadlessNotifications::Counts before = m_notifications.counts();
    const HeadlessNotifications::Counts& now = m_notifications.counts();
    if (!Connected()) {
        return SessionOutcome::LinkLost;
    }
    m_notifications.setUploadProgress(&progress);
    m_bt->RequestUpload(std::move(records));
    ServeUntil([&] {
        return (now.uploadsEnded > before.uploadsEnded && Connected()) ||
               now.linksLost > before.linksLost;
    });
    m_notifications.setUploadProgress(nullptr);
    return now.linksLost > before.linksLost ? LossOf(CmdUploadRecord) : SessionOutcome::Done;
}

void MeterSession::Disconnect()
{
    const HeadlessNotifications::Counts before = m_notifications.counts();
    const HeadlessNotifications::Counts& now = m_notifications.counts();
    if (!Connected()) {
        return;
    }
    m_bt->RequestDisconnect();
    ServeUntil([&] {
        return now.disconnectedViews > before.disconnectedViews &&
               m_bt->linkState() == LinkState::Idle;
    });
}

SessionOutcome MeterSession::LossOf(std::uint8_t command) const
{
    const LastFrame last = m_stack.lastFrame();
    if (last.command == command && last.reply && *last.reply != ACK) {
        return SessionOutcome::Refused;
    }
    return SessionOutcome::LinkLost;
}

} // namespace mmp
