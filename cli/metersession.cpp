#include "metersession.h"

#include <algorithm>
#include <utility>

namespace mmp {

MeterSession::MeterSession(BluetoothStack& stack, SessionOptions options)
    : m_stack(stack), m_pin(options.pin, options.confirm), m_options(std::move(options))
{
    m_stack.setAddress(m_options.address);
    m_stack.SetPinQuestion(&m_pin);
    m_notifications.setSearchNotice(m_options.searchNotice);
    m_notifications.setHistory(m_options.history);
    m_bt = std::make_unique<BT>(m_notifications, m_mainThread, m_stack, m_options.timings);
    m_bt->Resume();
}

MeterSession::~MeterSession()
{
    m_bt.reset();
    // The stack may outlive the session; the question does not.
    m_stack.SetPinQuestion(nullptr);
}

BluetoothAddress MeterSession::address() const
{
    return m_stack.attemptedAddress().value_or(BluetoothAddress());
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
    return Search(false);
}

SessionOutcome MeterSession::Repair()
{
    // The meter whose pairing goes is the one searched for, whichever the search took before.
    if (const auto attempted = m_stack.attemptedAddress()) {
        m_stack.setAddress(attempted);
    }
    return Search(true);
}

SessionOutcome MeterSession::Search(bool repair)
{
    const auto deadline = std::chrono::steady_clock::now() + m_options.searchTime;
    const HeadlessNotifications::Counts before = m_notifications.counts();
    const HeadlessNotifications::Counts& now = m_notifications.counts();
    const auto noRadio = [&] { return now.noRadio > before.noRadio; };

    if (repair) {
        m_bt->RequestRepair();
    } else {
        m_bt->RequestSearch();
    }
    // Round after round while a meter that was found goes back to the search: a paired meter
    // tried before any inquiry that did not answer. The search time covers all rounds.
    for (;;) {
        const HeadlessNotifications::Counts round = now;
        const auto found = [&] { return now.connectingShown > round.connectingShown; };
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        const bool ended = m_mainThread.ServeUntil([&] { return noRadio() || found(); }, left);
        if (!ended) {
            // The worker looks at the cancel between two searches; a meter found by the search
            // under way is connected all the same.
            m_bt->CancelSearch();
            ServeUntil([&] {
                return noRadio() || found() ||
                       (now.searchesHidden > round.searchesHidden &&
                        m_bt->linkState() == LinkState::Idle);
            });
        }
        if (noRadio()) {
            return SessionOutcome::NoRadio;
        }
        if (!found()) {
            return SessionOutcome::NoMeter;
        }
        // The worker sets its state before it hides the "Wait" window and waits for each
        // notification to be served: once HideConnecting is, Idle without a connected view
        // means the failed open, whose reason comes next; any other state, the search again.
        ServeUntil([&] {
            return now.connectsFailed > round.connectsFailed ||
                   (now.connectingHidden > round.connectingHidden &&
                    (now.connectedViews > round.connectedViews ||
                     m_bt->linkState() != LinkState::Idle));
        });
        if (now.connectsFailed > round.connectsFailed) {
            return SessionOutcome::OpenFailed;
        }
        if (now.connectedViews > round.connectedViews) {
            break;
        }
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
    // The result, which the history has by then, and never the link's state alone: the worker
    // is Connected again a moment before it reports the write. A loss's result comes after the
    // loss sequence: waiting for it waits for the loss as well.
    ServeUntil([&] { return now.written > before.written || now.workFailed > before.workFailed; });
    return now.workFailed > before.workFailed ? LossOf(LinkTask::Write) : SessionOutcome::Done;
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
        return now.uploadsEnded > before.uploadsEnded || now.workFailed > before.workFailed;
    });
    m_notifications.setUploadProgress(nullptr);
    return now.workFailed > before.workFailed ? LossOf(LinkTask::Upload) : SessionOutcome::Done;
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

SessionOutcome MeterSession::LossOf(LinkTask task) const
{
    // A refusal is the meter's own answer; a record too long for a frame was never sent, so the
    // meter refused nothing.
    const LinkResult& failure = m_notifications.failure();
    const bool answered =
        failure.fault == LinkFault::WrongReply || failure.fault == LinkFault::AskedTooOften;
    if (failure.event == LinkEvent::Refused && failure.task == task && answered) {
        return SessionOutcome::Refused;
    }
    return SessionOutcome::LinkLost;
}

} // namespace mmp
