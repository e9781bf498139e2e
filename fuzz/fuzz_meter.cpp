// Plays the meter against the real worker. The input scripts what the operator asks for and how
// the meter answers each frame the worker sends: the proper reply or bytes of its own, cut into
// parts at points of its own, or silence, a closed link, a link that stops reading. Time-outs
// are milliseconds, so that a run takes a few of them.
//
// What must hold whatever the meter does:
// - every frame the worker sends has its command's shape (length, CR LF, hexadecimal digits);
// - every send starts at IoBuffer and every receive lands inside it, asking for exactly the
//   rest of its command's reply;
// - a record shown after a read is the record in the bytes received, a record shown after a
//   revert is the first one read;
// - every request ends in success or in the loss sequence (LampOff, EnterDisconnectedView,
//   ReportLinkLost), and the notifications follow the worker's roads and nothing else;
// - the run closes every descriptor it opened.
//
// The input, read front to back (a byte past its end reads as 0):
//   flags       bit 0: keep-alive 2 ms (else 1 h); bits 4-6: the number of requests after the
//               first search
//   request*    one byte each, modulo 6: search, write, upload, revert, disconnect, wait; an
//               upload is followed by its record count (modulo 4, plus 1) and each record's
//               length (two bytes, little-endian, modulo 1022)
//   answer*     one per frame received; the kind byte's low 3 bits: 1 own bytes (two bytes of
//               length modulo 1100, then the bytes), 2 silence, 3 close, 4 the proper reply
//               in one part and then stop reading, anything else the proper reply. The
//               proper reply and own bytes go out in parts: a byte holding their count
//               (modulo 8, plus 1), then a two-byte cut point for each part after the first;
//               the kind byte's bits 4-5 set the pause between two parts (none, a yield, 1 ms)
// Frames beyond the last answer get the proper reply in one part.

#include "link/bt.h"
#include "link/queuedmainthread.h"
#include "protocol/meterprotocol.h"
#include "sim/meteranswer.h"
#include "tests/support/socketpairstack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace mmp {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_meter: %s\n", what);
    std::abort();
}

void Check(bool holds, const char* what)
{
    if (!holds) {
        Fail(what);
    }
}

int OpenDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    ::closedir(dir);
    return count;
}

// Reads the input front to back.
class Input
{
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_used >= m_size; }
    std::uint8_t Byte() { return m_used < m_size ? m_data[m_used++] : 0; }
    std::size_t Word() { return Byte() | static_cast<std::size_t>(Byte()) << 8; }
    std::vector<std::uint8_t> Bytes(std::size_t count)
    {
        const std::size_t available = std::min(count, m_size - std::min(m_used, m_size));
        std::vector<std::uint8_t> bytes(m_data + m_used, m_data + m_used + available);
        m_used += available;
        return bytes;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_used = 0;
};

enum class Note
{
    ShowSearching,
    HideSearching,
    ReportNoRadio,
    ShowConnecting,
    HideConnecting,
    EnterConnectedView,
    EnterDisconnectedView,
    ReportLinkLost,
    ReportConnectFailed,
    ShowParameters,
    CollectParameters,
    BeginUploadProgress,
    StepUploadProgress,
    EndUploadProgress,
    LampIdle,
    LampBusy,
    LampOff,
};

// What the worker received for its last read: the reply as it landed in IoBuffer.
struct ReadCapture
{
    std::array<std::uint8_t, kRecordFrameLength> reply{};
    std::size_t received = 0;
};

// A stream that checks every call the worker makes against IoBuffer and the meter's language.
// The worker's thread alone uses it.
class CheckedStream : public LinkStream
{
public:
    CheckedStream(std::unique_ptr<LinkStream> inner, const std::uint8_t*& ioBuffer,
                  ReadCapture& read)
        : m_inner(std::move(inner)), m_ioBuffer(ioBuffer), m_read(read)
    {
    }

    bool Send(const std::uint8_t* data, std::size_t len) override
    {
        if (m_ioBuffer == nullptr) {
            m_ioBuffer = data;
        }
        Check(data == m_ioBuffer, "a frame not sent from the start of IoBuffer");
        Check(len >= 1 && len <= kIoBufferSize, "a frame longer than IoBuffer");
        m_command = data[0];
        switch (m_command) {
        case CmdPing:
        case CmdReadParameters:
        case CmdDisconnect:
            Check(len == 1, "a one-byte command sent with more");
            break;
        case CmdWriteParameters:
            Check(len == kRecordFrameLength && EndsWithLineEnd(data, len),
                  "a write frame of the wrong shape");
            break;
        case CmdUploadRecord:
            Check(len >= kUploadFrameOverhead && EndsWithLineEnd(data, len),
                  "an upload frame without its line end");
            break;
        default:
            Fail("a frame that is no command");
        }
        m_expected = ReplyLength(m_command);
        if (m_command == CmdReadParameters) {
            m_read.received = 0;
        }
        return m_inner->Send(data, len);
    }

    Wait WaitReadable(std::chrono::microseconds timeout) override
    {
        return m_inner->WaitReadable(timeout);
    }

    std::ptrdiff_t Receive(std::uint8_t* data, std::size_t max) override
    {
        Check(m_ioBuffer != nullptr && data >= m_ioBuffer && max >= 1 &&
                  data + max <= m_ioBuffer + kIoBufferSize,
              "a receive outside IoBuffer");
        const auto offset = static_cast<std::size_t>(data - m_ioBuffer);
        Check(offset + max == m_expected, "a receive for more or less than the reply's rest");
        const std::ptrdiff_t count = m_inner->Receive(data, max);
        if (count > 0) {
            Check(static_cast<std::size_t>(count) <= max, "received more than asked for");
            if (m_command == CmdReadParameters) {
                std::memcpy(m_read.reply.data() + offset, data, static_cast<std::size_t>(count));
                m_read.received = offset + static_cast<std::size_t>(count);
            }
        }
        return count;
    }

    void Close() override { m_inner->Close(); }

private:
    std::unique_ptr<LinkStream> m_inner;
    const std::uint8_t*& m_ioBuffer;
    ReadCapture& m_read;
    std::uint8_t m_command = 0;
    std::size_t m_expected = 0;
};

class CheckedStack : public SocketPairStack
{
public:
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override
    {
        std::unique_ptr<LinkStream> inner = SocketPairStack::OpenStream(address);
        if (!inner) {
            return nullptr;
        }
        return std::make_unique<CheckedStream>(std::move(inner), m_ioBuffer, read);
    }

    ReadCapture read; // the worker writes it, the main thread reads it inside ShowParameters

private:
    const std::uint8_t* m_ioBuffer = nullptr; // the first send tells where IoBuffer is
};

class Notes : public BTNotifications
{
public:
    Notes(QueuedMainThread& mainThread, const ReadCapture& read)
        : m_mainThread(mainThread), m_read(read)
    {
    }

    std::vector<Note> notes;
    // Each ShowParameters: the record shown and the read reply received before it.
    std::vector<std::pair<ParamBlock, ReadCapture>> shown;

    std::size_t count(Note note) const
    {
        return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), note));
    }

    void ShowSearching() override { Add(Note::ShowSearching); }
    void HideSearching() override { Add(Note::HideSearching); }
    void ReportNoRadio() override { Add(Note::ReportNoRadio); }
    void ShowConnecting() override { Add(Note::ShowConnecting); }
    void HideConnecting() override { Add(Note::HideConnecting); }
    void EnterConnectedView() override { Add(Note::EnterConnectedView); }
    void EnterDisconnectedView() override { Add(Note::EnterDisconnectedView); }
    void ReportLinkLost() override { Add(Note::ReportLinkLost); }
    void ReportConnectFailed(ConnectFailure) override { Add(Note::ReportConnectFailed); }
    void ShowParameters(ParamBlock& record) override
    {
        shown.emplace_back(record, m_read);
        Add(Note::ShowParameters);
    }
    void CollectParameters(ParamBlock& record) override
    {
        record.SerialNo = static_cast<std::uint16_t>(record.SerialNo + 1);
        Add(Note::CollectParameters);
    }
    void BeginUploadProgress(std::size_t recordCount) override
    {
        uploadCounts.push_back(recordCount);
        Add(Note::BeginUploadProgress);
    }
    void StepUploadProgress() override { Add(Note::StepUploadProgress); }
    void EndUploadProgress() override { Add(Note::EndUploadProgress); }
    void LampIdle() override { Add(Note::LampIdle); }
    void LampBusy() override { Add(Note::LampBusy); }
    void LampOff() override { Add(Note::LampOff); }

    std::vector<std::size_t> uploadCounts;

private:
    void Add(Note note)
    {
        Check(m_mainThread.onMainThread(), "a notification off the main thread");
        notes.push_back(note);
    }

    QueuedMainThread& m_mainThread;
    const ReadCapture& m_read;
};

// Walks the notifications along the worker's roads; anything else fails.
class Roads
{
public:
    Roads(const Notes& notes, std::size_t disconnectRequests)
        : m_notes(notes), m_disconnectRequests(disconnectRequests)
    {
    }

    void Check()
    {
        bool connected = false;
        while (!AtEnd()) {
            connected = connected ? ConnectedStep() : IdleStep();
        }
    }

private:
    bool AtEnd() const { return m_next >= m_notes.notes.size(); }
    bool Take(Note note)
    {
        if (!AtEnd() && m_notes.notes[m_next] == note) {
            ++m_next;
            return true;
        }
        return false;
    }
    void Expect(Note note)
    {
        if (!Take(note)) {
            std::fprintf(stderr, "fuzz_meter: notification %zu is %d, not %d\n", m_next,
                         AtEnd() ? -1 : static_cast<int>(m_notes.notes[m_next]),
                         static_cast<int>(note));
            Fail("the notifications left the worker's roads");
        }
    }
    // Whether the link is still up after a request: nothing more, or the link closed: lost,
    // ended by a disconnect the operator asked for, or by the worker's destruction.
    bool StaysUp()
    {
        if (!Take(Note::LampOff)) {
            return true;
        }
        if (AtEnd()) {
            return false;
        }
        Expect(Note::EnterDisconnectedView);
        if (!Take(Note::ReportLinkLost)) {
            mmp::Check(++m_disconnects <= m_disconnectRequests,
                       "a link closed without a loss and without a disconnect request");
        }
        return false;
    }
    std::size_t Exchanges()
    {
        std::size_t count = 0;
        while (Take(Note::LampBusy)) {
            Expect(Note::LampIdle);
            ++count;
        }
        return count;
    }
    const std::pair<ParamBlock, ReadCapture>& NextShown() { return m_notes.shown.at(m_shown++); }

    bool IdleStep()
    {
        Expect(Note::ShowSearching);
        Expect(Note::HideSearching);
        if (Take(Note::ReportNoRadio) || !Take(Note::ShowConnecting)) {
            return false;
        }
        if (Take(Note::HideConnecting)) {
            Expect(Note::ReportConnectFailed);
            return false;
        }
        Expect(Note::LampIdle);
        Expect(Note::EnterConnectedView);
        Expect(Note::HideConnecting);
        Expect(Note::LampBusy);
        Expect(Note::LampIdle);
        if (!Take(Note::ShowParameters)) {
            return StaysUp();
        }
        const auto& [record, read] = NextShown();
        mmp::Check(read.received == kRecordFrameLength && read.reply[0] == CmdReadParameters,
                   "a record shown without a whole read reply");
        ParamBlock decoded;
        mmp::Check(DecodeParamBlock(RecordText(read.reply.data()), decoded).hexDigits &&
                       std::memcmp(&decoded, &record, sizeof record) == 0,
                   "the record shown is not the one received");
        if (!m_firstRead) {
            m_firstRead = record;
        }
        return true;
    }

    bool ConnectedStep()
    {
        if (Take(Note::CollectParameters)) {
            const std::size_t attempts = Exchanges();
            mmp::Check(attempts >= 1 && attempts <= kMaxAttempts, "a write sent too often");
            return StaysUp();
        }
        if (Take(Note::BeginUploadProgress)) {
            const std::size_t records = m_notes.uploadCounts.at(m_uploads++);
            std::size_t steps = 0;
            while (!Take(Note::EndUploadProgress)) {
                const std::size_t attempts = Exchanges();
                mmp::Check(attempts >= 1 && attempts <= kMaxAttempts,
                           "a record sent too often, or never");
                if (!Take(Note::StepUploadProgress)) {
                    Expect(Note::EndUploadProgress); // refused: the rest is never sent
                    break;
                }
                ++steps;
            }
            mmp::Check(steps <= records, "more records acknowledged than sent");
            return StaysUp();
        }
        if (Take(Note::ShowParameters)) { // a revert
            const ParamBlock& record = NextShown().first;
            mmp::Check(m_firstRead && std::memcmp(&record, &*m_firstRead, sizeof record) == 0,
                       "a revert showed another record than the first one read");
            return StaysUp();
        }
        // A lost keep-alive ping, a disconnect, the worker's destruction.
        if (StaysUp()) {
            Fail("the notifications left the worker's roads");
        }
        return false;
    }

    const Notes& m_notes;
    const std::size_t m_disconnectRequests;
    std::size_t m_disconnects = 0;
    std::size_t m_next = 0;
    std::size_t m_shown = 0;
    std::size_t m_uploads = 0;
    std::optional<ParamBlock> m_firstRead;
};

// The meter: serves the far end of every stream the worker opens, answering as the input says.
class Meter
{
public:
    Meter(SocketPairStack& stack, Input& input) : m_stack(stack), m_input(input) {}

    void Run(const std::atomic<bool>& stop)
    {
        std::unique_ptr<PosixStream> parked; // stopped reading; kept open until the next link
        while (!stop) {
            std::unique_ptr<PosixStream> peer = m_stack.TakePeer(1ms);
            if (!peer) {
                continue;
            }
            parked.reset();
            if (Serve(*peer, stop)) {
                parked = std::move(peer);
            }
        }
    }

private:
    // Until the worker closes its end or an answer ends the link; true when the far end stopped
    // reading and is to stay open.
    bool Serve(PosixStream& peer, const std::atomic<bool>& stop)
    {
        std::array<std::uint8_t, 4 * kIoBufferSize> input;
        std::size_t filled = 0;
        while (!stop) {
            if (peer.WaitReadable(1ms) != LinkStream::Wait::Readable) {
                continue;
            }
            const std::ptrdiff_t count = peer.Receive(input.data() + filled, input.size() - filled);
            if (count <= 0) {
                return false;
            }
            filled += static_cast<std::size_t>(count);
            std::size_t used = 0;
            while (const std::size_t length =
                       RequestFrameLength(input.data() + used, filled - used, kIoBufferSize)) {
                CheckFrame(input.data() + used, length);
                const Outcome outcome = Answer(peer, input.data() + used, length);
                used += length;
                if (outcome == Outcome::Closed) {
                    peer.Close();
                    return false;
                }
                if (outcome == Outcome::StoppedReading) {
                    return true;
                }
            }
            std::memmove(input.data(), input.data() + used, filled - used);
            filled -= used;
        }
        return false;
    }

    static void CheckFrame(const std::uint8_t* frame, std::size_t length)
    {
        switch (frame[0]) {
        case CmdPing:
        case CmdReadParameters:
        case CmdDisconnect:
            return;
        case CmdWriteParameters: {
            ParamBlock record;
            Check(EndsWithLineEnd(frame, length) &&
                      DecodeParamBlock(RecordText(frame), record).checksumValid,
                  "the meter got a write frame of the wrong shape");
            return;
        }
        case CmdUploadRecord:
            Check(length <= kIoBufferSize - 1 && EndsWithLineEnd(frame, length),
                  "the meter got an upload frame of the wrong shape");
            return;
        default:
            Fail("the meter got a frame that is no command");
        }
    }

    enum class Outcome
    {
        Open,
        Closed,
        StoppedReading,
    };

    Outcome Answer(PosixStream& peer, const std::uint8_t* frame, std::size_t length)
    {
        std::vector<std::uint8_t> reply = ProperReply(frame, length);
        const std::uint8_t kind = m_input.Byte();
        switch (kind & 0x07) {
        case 0:
        case 5:
        case 6:
        case 7:
            break;
        case 1:
            reply = m_input.Bytes(m_input.Word() % 1100);
            break;
        case 2:
            return Outcome::Open;
        case 3:
            return Outcome::Closed;
        case 4:
            // Answered, and then deaf: the worker's next send fails.
            peer.Send(reply.data(), reply.size());
            ::shutdown(peer.fd(), SHUT_RD);
            return Outcome::StoppedReading;
        }
        if (frame[0] == CmdDisconnect && (kind & 0x07) != 1) {
            return Outcome::Open; // no reply, and no cut points taken for one
        }
        SendInParts(peer, reply, (kind >> 4) & 0x03);
        return Outcome::Open;
    }

    void SendInParts(PosixStream& peer, const std::vector<std::uint8_t>& reply, int pause)
    {
        const std::size_t parts = m_input.Byte() % 8 + 1;
        std::vector<std::size_t> cuts{0, reply.size()};
        for (std::size_t part = 1; part < parts; ++part) {
            cuts.push_back(m_input.Word() % (reply.size() + 1));
        }
        std::sort(cuts.begin(), cuts.end());
        for (std::size_t part = 0; part + 1 < cuts.size(); ++part) {
            if (part > 0 && pause == 1) {
                std::this_thread::yield();
            } else if (part > 0 && pause >= 2) {
                std::this_thread::sleep_for(1ms);
            }
            if (cuts[part + 1] > cuts[part] &&
                !peer.Send(reply.data() + cuts[part], cuts[part + 1] - cuts[part])) {
                return; // the worker has closed its end
            }
        }
    }

    // The virtual meter's own answer; the input bends it above. Each read finds another serial
    // number, so that a revert can be told from a fresh read, and a write the meter takes is
    // what the next read sends back.
    std::vector<std::uint8_t> ProperReply(const std::uint8_t* frame, std::size_t length)
    {
        if (frame[0] == CmdReadParameters) {
            m_record.SerialNo = static_cast<std::uint16_t>(++m_reads);
            std::string text(kParamTextLength, '0');
            EncodeParamBlock(m_record, text.data()); // for its checksum: a sound record
        }
        const MeterAnswer answer = AnswerFrame(frame, length, m_record);
        if (answer.record) {
            m_record = *answer.record;
        }
        return {answer.reply.begin(),
                answer.reply.begin() + static_cast<std::ptrdiff_t>(answer.replyLength)};
    }

    SocketPairStack& m_stack;
    Input& m_input;
    ParamBlock m_record;
    int m_reads = 0;
};

enum class Request
{
    Search,
    Write,
    Upload,
    Revert,
    Disconnect,
    Wait,
};

struct Action
{
    Request request;
    std::vector<std::string> records;
};

std::string UploadRecord(std::size_t length, std::size_t index)
{
    std::string record(length, '0');
    for (std::size_t i = 0; i < length; ++i) {
        record[i] = HexDigit(static_cast<std::uint8_t>((i + index) & 0x0F));
    }
    if (length > 0) {
        record[0] = ':';
    }
    return record;
}

void Run(const std::uint8_t* data, std::size_t size)
{
    Input input(data, size);
    const std::uint8_t flags = input.Byte();
    BTTimings timings;
    timings.keepAlive = (flags & 0x01) != 0 ? std::chrono::milliseconds(2) : 1h;
    timings.searchPause = 1ms;
    timings.pause = 0ms;
    timings.firstReply = 4ms;
    timings.nextPart = 4ms;

    std::vector<Action> actions{{Request::Search, {}}};
    const std::size_t requests = (flags >> 4) & 0x07;
    for (std::size_t i = 0; i < requests; ++i) {
        Action action{static_cast<Request>(input.Byte() % 6), {}};
        if (action.request == Request::Upload) {
            const std::size_t count = input.Byte() % 4 + 1;
            for (std::size_t r = 0; r < count; ++r) {
                action.records.push_back(UploadRecord(input.Word() % 1022, r));
            }
        }
        actions.push_back(std::move(action));
    }

    QueuedMainThread main;
    CheckedStack stack;
    Notes notes(main, stack.read);
    Meter meter(stack, input);
    std::atomic<bool> stop{false};
    std::thread meterThread([&] { meter.Run(stop); });
    {
        BT bt(notes, main, stack, timings);
        bt.Resume();
        // Each request is followed until the worker has done with it: success, or a lost link.
        // A request that does not fit the state the worker is in is made all the same; the
        // worker must ignore it.
        for (const Action& action : actions) {
            const LinkState state = bt.linkState();
            const std::size_t lost = notes.count(Note::ReportLinkLost);
            const auto done = [&](Note marker, std::size_t before) {
                return [&, marker, before] {
                    return notes.count(Note::ReportLinkLost) > lost ||
                           (notes.count(marker) > before && bt.linkState() == LinkState::Connected);
                };
            };
            std::function<bool()> finished = [] { return true; };
            switch (action.request) {
            case Request::Search:
                bt.RequestSearch();
                if (state == LinkState::Idle) {
                    finished = done(Note::ShowParameters, notes.count(Note::ShowParameters));
                }
                break;
            case Request::Write:
                bt.RequestSendParameters();
                if (state == LinkState::Connected) {
                    finished = done(Note::CollectParameters, notes.count(Note::CollectParameters));
                }
                break;
            case Request::Upload:
                bt.RequestUpload(std::make_unique<DataRecordList>(action.records));
                if (state == LinkState::Connected) {
                    finished = done(Note::EndUploadProgress, notes.count(Note::EndUploadProgress));
                }
                break;
            case Request::Revert:
                bt.RequestRevert();
                if (state == LinkState::Connected) {
                    finished = done(Note::ShowParameters, notes.count(Note::ShowParameters));
                }
                break;
            case Request::Disconnect: {
                bt.RequestDisconnect();
                const std::size_t views = notes.count(Note::EnterDisconnectedView);
                if (state == LinkState::Connected) {
                    finished = [&, views] {
                        return notes.count(Note::EnterDisconnectedView) > views &&
                               bt.linkState() == LinkState::Idle;
                    };
                }
                break;
            }
            case Request::Wait:
                main.ServeFor(5ms);
                break;
            }
            // Looked at every millisecond: the state changes after the worker's last
            // notification, without a call to wake the main thread. Bounded generously: a
            // request that never ends is a hang, which libFuzzer's own time-out reports.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!main.ServeUntil(finished, 1ms) && std::chrono::steady_clock::now() < deadline) {
            }
        }
        bt.Shutdown();
    }
    stop = true;
    meterThread.join();
    const auto disconnects =
        std::count_if(actions.begin(), actions.end(),
                      [](const Action& action) { return action.request == Request::Disconnect; });
    Roads(notes, static_cast<std::size_t>(disconnects)).Check();
}

} // namespace
} // namespace mmp

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int descriptors = mmp::OpenDescriptors();
    mmp::Run(data, size);
    mmp::Check(mmp::OpenDescriptors() == descriptors, "a descriptor left open");
    return 0;
}
