#include "bt.h"

#include "files/strtoint.h"
#include "files/textcodec.h"
#include "stream/linklog.h"

#include <array>
#include <utility>

namespace mmp {
namespace {

static_assert(kRecordFrameLength <= kIoBufferSize);

const char* StateName(LinkState linkState)
{
    const auto state = static_cast<std::size_t>(linkState);
    static constexpr const char* kNames[] = {
        "Idle",      "Searching",         "Connecting",
        "Connected", "Disconnecting",     "SendingParameters",
        "Uploading", "ReadingParameters", "Reverting",
    };
    return state < std::size(kNames) ? kNames[state] : "?";
}

void LogStateChange(LinkState from, LinkState to)
{
    if (from != to) {
        LinkLog("state %s -> %s", StateName(from), StateName(to));
    }
}

} // namespace

BT::BT(BTNotifications& notifications, MainThread& mainThread, BluetoothStack& stack,
       BTTimings timings)
    : m_notifications(notifications), m_mainThread(mainThread), m_stack(stack), m_timings(timings),
      m_mainThreadId(std::this_thread::get_id()),
      m_link(stack, *this, timings.firstReply, timings.nextPart)
{
    m_stack.BindBluetoothFunctions();
}

BT::~BT()
{
    if (m_thread.joinable()) {
        Shutdown();
    }
    if (m_linkState > LinkState::Connecting) {
        m_link.CloseLink(); // on the main thread: LampOff runs directly
    }
    m_stack.UnbindBluetoothFunctions();
}

void BT::Resume()
{
    if (!m_thread.joinable() && !m_threadEnded) {
        m_thread = std::thread(&BT::Execute, this);
    }
}

void BT::RequestSearch()
{
    PostRequest(LinkState::Searching);
}

void BT::RequestDisconnect()
{
    PostRequest(LinkState::Disconnecting);
}

void BT::CancelSearch()
{
    PostRequest(kNoRequest, LinkState::Searching);
}

void BT::RequestSendParameters()
{
    PostRequest(LinkState::SendingParameters, LinkState::Connected);
}

void BT::RequestRevert()
{
    PostRequest(LinkState::Reverting);
}

void BT::RequestRepair()
{
    {
        std::lock_guard lock(m_linkLock);
        m_repairWanted = true;
    }
    PostRequest(LinkState::Searching);
}

// The worker is woken also when the request did not fit: it then applies the earlier request
// if that one fits the state it finds.
void BT::PostRequest(LinkRequest request, std::optional<LinkState> onlyIn)
{
    {
        std::lock_guard lock(m_linkLock);
        if (!onlyIn || m_linkState == *onlyIn) {
            m_linkRequest = request;
        }
    }
    m_events.Signal(EventPair::Request);
}

void BT::RequestUpload(std::unique_ptr<DataRecordList> records)
{
    std::unique_ptr<DataRecordList> stale;
    {
        std::lock_guard lock(m_linkLock);
        stale = std::exchange(m_dataRecordList, std::move(records));
        m_linkRequest = LinkState::Uploading;
    }
    m_events.Signal(EventPair::Request);
}

void BT::Shutdown()
{
    if (!m_thread.joinable()) {
        return;
    }
    m_events.Signal(EventPair::Terminate);
    m_mainThread.ServeUntil([this] { return m_threadEnded; });
    m_thread.join();
}

LinkState BT::linkState() const
{
    std::lock_guard lock(m_linkLock);
    return m_linkState;
}

BluetoothAddress BT::deviceAddress() const
{
    return m_deviceAddress;
}

bool BT::radioFound() const
{
    return m_radioFound;
}

const ParamBlock& BT::paramBlock() const
{
    return m_paramBlock;
}

const FirstReadStore& BT::firstReadStore() const
{
    return m_firstReadStore;
}

template <class Call> void BT::Notify(const Call& call)
{
    if (std::this_thread::get_id() == m_mainThreadId) {
        call();
    } else {
        // The lambdas capture little enough to be held inside the std::function: no allocation.
        m_mainThread.Invoke(call);
    }
}

// ---- Main loop and state machine ----------------------------------------------------------

void BT::Execute()
{
    while (!m_terminated) {
        switch (m_events.WaitAny(m_timings.keepAlive)) {
        case EventPair::Wake::Terminate:
            // The link stays open; destruction closes it once the thread has ended.
            if (linkState() == LinkState::Connected) {
                SendDisconnect();
            }
            m_terminated = true;
            break;
        case EventPair::Wake::Request: {
            const LinkState state = linkState();
            if (state == LinkState::Idle || state == LinkState::Connected) {
                MapRequest();
                RunStateChain();
            }
            break;
        }
        case EventPair::Wake::TimedOut:
            if (linkState() == LinkState::Connected && !PingMeter()) {
                LoseLink();
            }
            break;
        }
    }
    // Shutdown serves the hand-off until this has run on the main thread, so it is the last
    // thing the thread does with the main thread's help.
    m_mainThread.Invoke([this] { m_threadEnded = true; });
}

void BT::SetLinkState(LinkState state)
{
    LinkState before = LinkState::Idle;
    {
        std::lock_guard lock(m_linkLock);
        before = std::exchange(m_linkState, state);
    }
    LogStateChange(before, state);
}

void BT::MapRequest()
{
    LinkState before = LinkState::Idle;
    LinkState after = LinkState::Idle;
    {
        std::lock_guard lock(m_linkLock);
        before = m_linkState;
        MapRequestLocked();
        after = m_linkState;
    }
    LogStateChange(before, after);
}

// The request stays: it is a standing wish, looked at again on every wake.
void BT::MapRequestLocked()
{
    if (m_linkRequest == LinkState::Reverting && m_linkState == LinkState::Connected) {
        m_linkState = LinkState::Reverting;
    } else if (m_linkRequest == LinkState::SendingParameters &&
               m_linkState == LinkState::Connected) {
        m_linkState = LinkState::SendingParameters;
    } else if (m_linkRequest == LinkState::Uploading && m_linkState == LinkState::Connected) {
        m_linkState = LinkState::Uploading;
    } else if (m_linkRequest == LinkState::Searching && m_linkState == LinkState::Idle) {
        m_linkState = LinkState::Searching;
    } else if (m_linkRequest == LinkState::Disconnecting && m_linkState > LinkState::Connecting) {
        m_linkState = LinkState::Disconnecting;
    }
}

// Each step sees the state the steps before it left, so that one wake carries the link from
// Idle through the search, the connection and the first read to Connected.
void BT::RunStateChain()
{
    const LinkState state = linkState();
    if (state == LinkState::Connected) {
        return;
    }
    if (state == LinkState::Reverting) {
        RevertParameters();
        SetLinkState(LinkState::Connected);
        if (!PingMeter()) {
            LoseLink();
        }
        return;
    }
    if (state == LinkState::Searching) {
        Notify([this] { m_notifications.ShowSearching(); });
    }
    if (state == LinkState::Disconnecting) {
        SendDisconnect();
        m_link.CloseLink();
        SetLinkState(LinkState::Idle);
        Notify([this] { m_notifications.EnterDisconnectedView(); });
        Report(LinkEvent::Disconnected);
        return;
    }
    if (state == LinkState::SendingParameters) {
        if (WriteParameters()) {
            SetLinkState(LinkState::Connected);
            Report(LinkEvent::ParametersWritten, &m_paramBlock);
        } else {
            LoseLink();
        }
        return;
    }
    if (state == LinkState::Uploading) {
        std::unique_ptr<DataRecordList> records;
        {
            std::lock_guard lock(m_linkLock);
            records = std::move(m_dataRecordList);
        }
        // Without a list the request is a stale one from an upload already done.
        if (!records) {
            SetLinkState(LinkState::Connected);
        } else if (UploadRecords(std::move(records))) {
            SetLinkState(LinkState::Connected);
            Report(LinkEvent::UploadDone);
        } else {
            LoseLink();
        }
        return;
    }
    bool repair = false;
    {
        std::lock_guard lock(m_linkLock);
        repair = std::exchange(m_repairWanted, false);
    }
    // The search finds the meter again once the stack has forgotten it, and the open pairs.
    if (repair && state == LinkState::Searching) {
        const PairingRemoval removal = m_stack.RemovePairing(m_deviceAddress);
        LinkLog("pairing with %s: %s", m_deviceAddress.ToString().c_str(),
                removal == PairingRemoval::Removed         ? "removed"
                : removal == PairingRemoval::UnknownDevice ? "no such device"
                : removal == PairingRemoval::NotSupported  ? "cannot be removed here"
                                                           : "not removed");
    }
    // A paired meter is tried before any inquiry; when it does not answer, the search goes on
    // as it would have without it.
    bool rememberedFirst = true;
    while (linkState() == LinkState::Searching) {
        SearchLoop(rememberedFirst);
        if (linkState() != LinkState::Connecting || !ConnectingSteps()) {
            break;
        }
        rememberedFirst = false;
        Notify([this] { m_notifications.ShowSearching(); });
    }
    if (linkState() == LinkState::ReadingParameters) {
        if (ReadParameters()) {
            SetLinkState(LinkState::Connected);
        } else {
            LoseLink();
        }
    }
}

// The events are looked at only in the pauses between searches, never during one.
void BT::SearchLoop(bool rememberedFirst)
{
    m_stack.BeginSearch(rememberedFirst);
    struct EndSearch
    {
        BluetoothStack& stack;
        ~EndSearch() { stack.EndSearch(); }
    } const endSearch{m_stack};
    bool refusalSaid = false;
    std::size_t nameless = 0; // as the last round saw them
    while (linkState() == LinkState::Searching) {
        const DeviceSearch search = m_stack.FindDevice(DeviceName);
        m_radioFound = search.radioFound;
        nameless = search.found ? 0 : search.nameless;
        LinkLog("search: %s, %s%s",
                search.found ? (search.remembered ? "paired meter found" : "meter found")
                             : "no meter",
                search.radioFound ? "radio found" : "no radio",
                search.discoveryRefused ? ", the radio refuses to discover (busy)" : "");
        // Said once a search, while it goes on: the stack asks the radio again each round.
        if (search.discoveryRefused && !search.found && !std::exchange(refusalSaid, true)) {
            Notify([this] { m_notifications.ReportDiscoveryRefused(); });
        }
        if (search.found) {
            m_deviceAddress = search.address;
            m_deviceRemembered = search.remembered;
            m_radio = search.radio;
            SetLinkState(LinkState::Connecting);
            Notify([this] { m_notifications.HideSearching(); });
            return;
        }
        if (!m_radioFound) {
            SetLinkState(LinkState::Idle);
            Notify([this] { m_notifications.HideSearching(); });
            Notify([this] { m_notifications.ReportNoRadio(); });
            return;
        }
        const EventPair::Wake wake = m_events.WaitAny(m_timings.searchPause);
        if (wake == EventPair::Wake::TimedOut) {
            continue;
        }
        // Any request ends the search, whichever it is. What it saw is said before the prompt
        // goes, so that whoever waits for the end has heard it.
        if (wake == EventPair::Wake::Request && nameless > 0) {
            Notify([this, nameless] { m_notifications.ReportNamelessDevices(nameless); });
        }
        SetLinkState(LinkState::Idle);
        Notify([this] { m_notifications.HideSearching(); });
        if (wake == EventPair::Wake::Terminate) {
            m_terminated = true;
        }
        return;
    }
}

bool BT::ConnectingSteps()
{
    Notify([this] { m_notifications.ShowConnecting(); });
    // One more try at once, unless the first failure is one that a second try cannot mend: a
    // refused PIN is never sent to the meter again behind the operator's back. A paired meter
    // found without an inquiry gets one try: when it does not answer, the search goes on.
    bool opened = m_link.OpenLink(m_deviceAddress);
    if (!opened && !m_deviceRemembered && WorthAnotherTry(m_link.openFailure())) {
        opened = m_link.OpenLink(m_deviceAddress);
    }
    const bool searchOn =
        !opened && m_deviceRemembered && m_link.openFailure() == ConnectFailure::NotAnswering;
    if (opened) {
        SetLinkState(LinkState::ReadingParameters);
        Pause(m_timings.pause);
        Notify([this] { m_notifications.EnterConnectedView(); });
        Report(LinkEvent::Connected);
    } else {
        SetLinkState(searchOn ? LinkState::Searching : LinkState::Idle);
    }
    Notify([this] { m_notifications.HideConnecting(); });
    // Said after the "Wait" window has gone, so that the operator learns why and what to do.
    if (!opened && !searchOn) {
        Notify(
            [this, reason = m_link.openFailure()] { m_notifications.ReportConnectFailed(reason); });
    }
    return searchOn;
}

void BT::LoseLink()
{
    m_link.CloseLink();
    SetLinkState(LinkState::Idle);
    Notify([this] { m_notifications.EnterDisconnectedView(); });
    Notify([this] { m_notifications.ReportLinkLost(); });
    const bool refused = m_fault == LinkFault::WrongReply || m_fault == LinkFault::AskedTooOften ||
                         m_fault == LinkFault::RecordTooLong;
    Report(refused ? LinkEvent::Refused : LinkEvent::Lost);
}

void BT::Report(LinkEvent event, const ParamBlock* meterRecord)
{
    LinkResult result;
    result.event = event;
    result.task = m_task;
    result.fault = m_fault;
    result.reply = m_faultReply;
    result.recordsSent = m_recordsSent;
    result.recordCount = m_recordCount;
    result.replyTimeOut = m_timings.firstReply;
    result.address = m_deviceAddress;
    result.radio = m_radio;
    result.meterRecord = meterRecord;
    // What the write sent, acknowledged or not: the service history keeps both.
    const bool writeEnded = event == LinkEvent::ParametersWritten || event == LinkEvent::Refused ||
                            event == LinkEvent::Lost;
    if (writeEnded && m_task == LinkTask::Write) {
        result.sentRecord = &m_paramBlock;
    }
    Notify([this, &result] { m_notifications.ReportResult(result); });
    m_fault = LinkFault::None;
    m_faultReply = 0;
}

void BT::Fail(LinkFault fault, std::uint8_t reply)
{
    m_fault = fault;
    m_faultReply = reply;
}

void BT::Pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

// ---- The link's events --------------------------------------------------------------------

void BT::LampIdle()
{
    Notify([this] { m_notifications.LampIdle(); });
}

void BT::LampBusy()
{
    Notify([this] { m_notifications.LampBusy(); });
}

void BT::LampOff()
{
    Notify([this] { m_notifications.LampOff(); });
}

void BT::ExchangeFailed(LinkFault fault)
{
    Fail(fault);
}

// ---- The meter's commands -----------------------------------------------------------------

bool BT::PingMeter()
{
    std::array<std::uint8_t, kIoBufferSize>& ioBuffer = m_link.IoBuffer();
    m_task = LinkTask::Ping;
    ioBuffer[0] = CmdPing;
    if (!m_link.ExchangeFrame(1, 1)) {
        return false;
    }
    if (ioBuffer[0] != CmdPing) {
        Fail(LinkFault::WrongReply, ioBuffer[0]);
        return false;
    }
    return true;
}

void BT::SendDisconnect()
{
    std::array<std::uint8_t, kIoBufferSize>& ioBuffer = m_link.IoBuffer();
    ioBuffer[0] = CmdDisconnect;
    m_link.ExchangeFrame(1, 0);
    // Paused whether or not the send went out: the meter gets its time to end the link before
    // the socket goes.
    Pause(m_timings.pause);
}

bool BT::ReadParameters()
{
    std::array<std::uint8_t, kIoBufferSize>& ioBuffer = m_link.IoBuffer();
    m_task = LinkTask::Read;
    ioBuffer[0] = CmdReadParameters;
    if (!m_link.ExchangeFrame(1, kRecordFrameLength)) {
        return false;
    }
    if (ioBuffer[0] != CmdReadParameters) {
        Fail(LinkFault::WrongReply, ioBuffer[0]);
        return false;
    }
    // A reply that is not all hexadecimal digits was garbled on the way: the decoder leaves the
    // record as it was, and the read fails. A record that fails only its checksum is taken, so
    // that a meter with a blank record stays programmable.
    if (!DecodeParamBlock(RecordText(ioBuffer.data()), m_paramBlock).hexDigits) {
        Fail(LinkFault::Garbled);
        return false;
    }
    m_firstReadStore.KeepFirstRead(m_paramBlock, m_deviceAddress.value());
    // Showing the record writes today's date into a date the meter has not set.
    const ParamBlock held = m_paramBlock;
    Notify([this] { m_notifications.ShowParameters(m_paramBlock); });
    Report(LinkEvent::ParametersRead, &held);
    return true;
}

bool BT::WriteParameters()
{
    std::array<std::uint8_t, kIoBufferSize>& ioBuffer = m_link.IoBuffer();
    m_task = LinkTask::Write;
    Notify([this] { m_notifications.CollectParameters(m_paramBlock); });
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Built afresh each time: the reply has overwritten the start of the buffer.
        EncodeParamBlock(m_paramBlock, RecordText(ioBuffer.data()));
        FrameRecordText(ioBuffer, CmdWriteParameters);
        if (!m_link.ExchangeFrame(kRecordFrameLength, 1)) {
            return false;
        }
        if (ioBuffer[0] == ACK) {
            return true;
        }
        if (ioBuffer[0] != ESC) {
            Fail(LinkFault::WrongReply, ioBuffer[0]);
            return false;
        }
    }
    Fail(LinkFault::AskedTooOften);
    return false;
}

bool BT::UploadRecords(std::unique_ptr<DataRecordList> records)
{
    m_task = LinkTask::Upload;
    m_recordCount = records->size();
    m_recordsSent = 0;
    Notify([this, count = records->size()] { m_notifications.BeginUploadProgress(count); });
    bool done = true;
    for (std::size_t index = 0; done && index < records->size(); ++index) {
        done = UploadRecord((*records)[index]);
        m_recordsSent += done ? 1 : 0;
    }
    records.reset(); // the records after a failed one are never sent
    Notify([this] { m_notifications.EndUploadProgress(); });
    return done;
}

// The attempts are counted per record: a meter that wants every record three times still
// takes the whole file.
bool BT::UploadRecord(std::string_view record)
{
    std::array<std::uint8_t, kIoBufferSize>& ioBuffer = m_link.IoBuffer();
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const std::size_t length = BuildRecordFrame(record);
        if (length == 0) {
            Fail(LinkFault::RecordTooLong);
            return false;
        }
        if (!m_link.ExchangeFrame(length, 1)) {
            return false;
        }
        if (ioBuffer[0] == ACK) {
            Notify([this] { m_notifications.StepUploadProgress(); });
            return true;
        }
        if (ioBuffer[0] != ESC) {
            Fail(LinkFault::WrongReply, ioBuffer[0]);
            return false;
        }
    }
    Fail(LinkFault::AskedTooOften);
    return false;
}

// The frame's length, or 0 for a record that does not fit IoBuffer; such a record is refused
// before any of it is written.
std::size_t BT::BuildRecordFrame(std::string_view record)
{
    // ASCII, what the data-file check lets through, is its own ANSI form: only other text is
    // converted, so that an ordinary record costs no allocation.
    std::string_view bytes = Trim(record);
    std::string ansi;
    if (!IsAscii(bytes)) {
        ansi = Utf8ToAnsi(bytes);
        bytes = ansi;
    }
    return BuildUploadFrame(m_link.IoBuffer(), bytes);
}

void BT::RevertParameters()
{
    const savedata* first = m_firstReadStore.FindFirstRead(m_deviceAddress.value());
    if (first != nullptr) {
        FirstReadStore::RestoreInto(*first, m_paramBlock);
        Notify([this] { m_notifications.ShowParameters(m_paramBlock); });
        Report(LinkEvent::Reverted);
    }
}

} // namespace mmp
