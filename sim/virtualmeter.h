#pragma once
// The meter's side of the protocol, for tests and demonstrations without the device: it holds
// a parameter record, answers the five commands on a connected stream, logs every frame it
// receives and can be told to misbehave, per command, in the ways a real meter or a bad radio
// link does.

#include "record/paramblock.h"
#include "stream/linkstream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mmp {

// One misbehaviour, applied to one received frame of the command it was scripted for. A
// frame answered other than with the proper reply changes nothing in the meter.
struct MeterFault
{
    enum class Kind
    {
        Proper,  // the proper reply: a place holder between faults in a script
        Esc,     // answer ESC alone
        Replace, // the proper reply with byte `count` replaced by `byte`
        Silent,  // answer nothing
        Partial, // send the first `count` bytes of the proper reply, then nothing more
        Split,   // the proper reply in `count` parts, `gap` between two of them
        Surplus, // the proper reply followed by `count` bytes `byte`
        Delay,   // the proper reply after `gap`
        Close,   // close the connection without answering
    };

    Kind kind = Kind::Silent;
    std::size_t count = 0;
    std::uint8_t byte = 0;
    std::chrono::milliseconds gap{0};

    static MeterFault Proper() { return {Kind::Proper}; }
    static MeterFault Esc() { return {Kind::Esc}; }
    // Any byte but ACK and ESC refuses a write or an upload.
    static MeterFault Refuse(std::uint8_t byte = 0x15) { return {Kind::Replace, 0, byte}; }
    static MeterFault WrongEcho(std::uint8_t byte = 0x00) { return {Kind::Replace, 0, byte}; }
    static MeterFault Garble(std::size_t offset, std::uint8_t byte)
    {
        return {Kind::Replace, offset, byte};
    }
    static MeterFault Silent() { return {Kind::Silent}; }
    static MeterFault Partial(std::size_t bytes) { return {Kind::Partial, bytes}; }
    static MeterFault Split(std::size_t parts, std::chrono::milliseconds gap)
    {
        return {Kind::Split, parts, 0, gap};
    }
    static MeterFault Surplus(std::uint8_t byte, std::size_t count)
    {
        return {Kind::Surplus, count, byte};
    }
    static MeterFault Delay(std::chrono::milliseconds gap) { return {Kind::Delay, 0, 0, gap}; }
    static MeterFault Close() { return {Kind::Close}; }
};

struct MeterFrame
{
    std::uint8_t command = 0;
    std::vector<std::uint8_t> bytes; // the whole frame, the command byte included
};

class VirtualMeter
{
public:
    // Holds DefaultRecord().
    VirtualMeter();

    // A plausible record of a meter in service, checksum set.
    static ParamBlock DefaultRecord();

    // The record as the meter holds it, its checksum byte included, right or wrong.
    ParamBlock record() const;
    void setRecord(const ParamBlock& record);
    // 514 hexadecimal digits, blanks and line ends around them allowed. False (record
    // unchanged) for anything else.
    bool LoadRecordText(std::string_view text);

    // A meter that acknowledges every valid write but keeps the record it had: what a verify
    // after writing must catch.
    void setKeepRecord(bool keep);
    // Called with each record a write stored, on the serving thread under the meter's lock and
    // before the ACK goes out, so that whoever keeps it has it before the writer goes on. It
    // must not call back into the meter.
    void setRecordObserver(std::function<void(const ParamBlock&)> observer);

    // The next `times` frames of `command` get `fault`, after any scripted before.
    void Script(std::uint8_t command, MeterFault fault, std::size_t times = 1);
    void ClearFaults();

    std::vector<MeterFrame> frames() const;
    std::size_t frameCount() const;
    // Just the command bytes, in the order received.
    std::vector<std::uint8_t> commands() const;
    // The texts of the acknowledged upload records, without command byte, CR and LF.
    std::vector<std::string> uploadedRecords() const;
    void ClearLog();
    // Waits until at least `count` frames were received; false when the time passed first.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called on the serving thread for each frame, after it was logged and before the reply,
    // under the meter's lock: it must not call back into the meter.
    void setFrameObserver(std::function<void(const MeterFrame&)> observer);

    enum class ServeEnd
    {
        PeerClosed,
        StreamFailed,
        ClosedByFault,
        Stopped,
    };
    // Serves one connection until the peer closes it, the stream fails, a Close fault ends it
    // or `stop` turns true (looked at about every 50 ms). Closes the stream before returning.
    // Several connections may be served at once, one thread each; they share the record, the
    // faults and the log.
    ServeEnd Serve(LinkStream& stream, const std::atomic<bool>& stop);

private:
    // Answers one frame; false when the connection is to be closed.
    bool Answer(LinkStream& stream, const std::uint8_t* frame, std::size_t length);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_frameArrived;
    ParamBlock m_record;
    std::map<std::uint8_t, std::deque<MeterFault>> m_faults;
    std::vector<MeterFrame> m_frames;
    std::vector<std::string> m_uploaded;
    std::function<void(const MeterFrame&)> m_observer;
    std::function<void(const ParamBlock&)> m_recordObserver;
    bool m_keepRecord = false;
};

} // namespace mmp
