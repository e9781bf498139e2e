#include "virtualmeter.h"

#include "meteranswer.h"
#include "protocol/meterprotocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

namespace mmp {
namespace {

// Room for any frame the tool sends; a record that runs longer without its line end is cut
// off here and answered as a broken frame.
constexpr std::size_t kInputSize = 4096;
constexpr std::chrono::milliseconds kStopPoll{50};

} // namespace

VirtualMeter::VirtualMeter() : m_record(DefaultRecord())
{
}

ParamBlock VirtualMeter::DefaultRecord()
{
    ParamBlock rec;
    rec.SerialNo = 4660;
    rec.UsageCount = {0x00, 0x01, 0x2C}; // 300
    rec.CalibrationCoefficient = 1000;
    rec.ManufactureDate = {23, 4, 9};      // 10 May 2023
    rec.CharacteristicsDate = {23, 4, 12}; // 13 May 2023
    rec.ServiceDate = {24, 0, 15};         // 16 January 2024
    rec.PrintoutFlag = 0xFF;
    constexpr std::string_view info = "Velmor DLMX20k";
    std::copy(info.begin(), info.end(), rec.InfoText.begin());
    rec.ActiveRangeCount = 12;
    for (std::size_t k = 0; k < rec.RangeMap.size(); ++k) {
        rec.RangeMap[k] = static_cast<std::uint8_t>(k + 1);
    }
    char text[kParamTextLength];
    EncodeParamBlock(rec, text); // sets the checksum
    return rec;
}

ParamBlock VirtualMeter::record() const
{
    std::lock_guard lock(m_mutex);
    return m_record;
}

void VirtualMeter::setRecord(const ParamBlock& record)
{
    std::lock_guard lock(m_mutex);
    m_record = record;
}

bool VirtualMeter::LoadRecordText(std::string_view text)
{
    // Blanks and line ends around the digits, as a text file holds them.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    if (text.size() != kParamTextLength) {
        return false;
    }
    ParamBlock rec;
    if (!DecodeParamBlock(text.data(), rec).hexDigits) {
        return false;
    }
    setRecord(rec);
    return true;
}

void VirtualMeter::setKeepRecord(bool keep)
{
    std::lock_guard lock(m_mutex);
    m_keepRecord = keep;
}

void VirtualMeter::setRecordObserver(std::function<void(const ParamBlock&)> observer)
{
    std::lock_guard lock(m_mutex);
    m_recordObserver = std::move(observer);
}

void VirtualMeter::Script(std::uint8_t command, MeterFault fault, std::size_t times)
{
    std::lock_guard lock(m_mutex);
    auto& queue = m_faults[command];
    queue.insert(queue.end(), times, fault);
}

void VirtualMeter::ClearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

std::vector<MeterFrame> VirtualMeter::frames() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::size_t VirtualMeter::frameCount() const
{
    std::lock_guard lock(m_mutex);
    return m_frames.size();
}

std::vector<std::uint8_t> VirtualMeter::commands() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> result;
    result.reserve(m_frames.size());
    for (const MeterFrame& frame : m_frames) {
        result.push_back(frame.command);
    }
    return result;
}

std::vector<std::string> VirtualMeter::uploadedRecords() const
{
    std::lock_guard lock(m_mutex);
    return m_uploaded;
}

void VirtualMeter::ClearLog()
{
    std::lock_guard lock(m_mutex);
    m_frames.clear();
    m_uploaded.clear();
}

bool VirtualMeter::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_frameArrived.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
}

void VirtualMeter::setFrameObserver(std::function<void(const MeterFrame&)> observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

VirtualMeter::ServeEnd VirtualMeter::Serve(LinkStream& stream, const std::atomic<bool>& stop)
{
    std::array<std::uint8_t, kInputSize> input;
    std::size_t filled = 0;
    ServeEnd end = ServeEnd::Stopped;
    while (!stop) {
        const LinkStream::Wait wait = stream.WaitReadable(kStopPoll);
        if (wait == LinkStream::Wait::TimedOut) {
            continue;
        }
        if (wait == LinkStream::Wait::Failed) {
            end = ServeEnd::StreamFailed;
            break;
        }
        const std::ptrdiff_t count = stream.Receive(input.data() + filled, input.size() - filled);
        if (count == LinkStream::kAgain) {
            continue;
        }
        if (count == LinkStream::kClosed || count < 0) {
            end = count == LinkStream::kClosed ? ServeEnd::PeerClosed : ServeEnd::StreamFailed;
            break;
        }
        filled += static_cast<std::size_t>(count);
        std::size_t used = 0;
        bool open = true;
        while (open) {
            const std::size_t length =
                RequestFrameLength(input.data() + used, filled - used, kInputSize);
            if (length == 0) {
                break;
            }
            open = Answer(stream, input.data() + used, length);
            used += length;
        }
        std::memmove(input.data(), input.data() + used, filled - used);
        filled -= used;
        if (!open) {
            end = ServeEnd::ClosedByFault;
            break;
        }
    }
    stream.Close();
    return end;
}

bool VirtualMeter::Answer(LinkStream& stream, const std::uint8_t* frame, std::size_t length)
{
    MeterFault fault = MeterFault::Proper();
    MeterAnswer answer;
    {
        std::lock_guard lock(m_mutex);
        m_frames.push_back({frame[0], std::vector<std::uint8_t>(frame, frame + length)});
        m_frameArrived.notify_all();
        if (m_observer) {
            m_observer(m_frames.back());
        }
        auto queue = m_faults.find(frame[0]);
        if (queue != m_faults.end() && !queue->second.empty()) {
            fault = queue->second.front();
            queue->second.pop_front();
        }
        answer = AnswerFrame(frame, length, m_record);
        // A frame not answered as it should be leaves the meter as it was.
        const bool proper =
            fault.kind == MeterFault::Kind::Proper || fault.kind == MeterFault::Kind::Split ||
            fault.kind == MeterFault::Kind::Surplus || fault.kind == MeterFault::Kind::Delay;
        if (proper && answer.record && !m_keepRecord) {
            m_record = *answer.record;
            if (m_recordObserver) {
                m_recordObserver(m_record);
            }
        }
        if (proper && answer.uploaded) {
            m_uploaded.push_back(std::move(*answer.uploaded));
        }
    }
    auto& reply = answer.reply;
    const std::size_t replyLength = answer.replyLength;
    switch (fault.kind) {
    case MeterFault::Kind::Proper:
        if (replyLength > 0) {
            stream.Send(reply.data(), replyLength);
        }
        break;
    case MeterFault::Kind::Esc:
        reply[0] = ESC;
        stream.Send(reply.data(), 1);
        break;
    case MeterFault::Kind::Replace:
        if (fault.count < replyLength) {
            reply[fault.count] = fault.byte;
        }
        stream.Send(reply.data(), replyLength);
        break;
    case MeterFault::Kind::Silent:
        break;
    case MeterFault::Kind::Partial:
        stream.Send(reply.data(), std::min(fault.count, replyLength));
        break;
    case MeterFault::Kind::Split: {
        const std::size_t parts = std::clamp<std::size_t>(fault.count, 1, replyLength);
        std::size_t sent = 0;
        for (std::size_t part = 0; part < parts; ++part) {
            if (part > 0) {
                std::this_thread::sleep_for(fault.gap);
            }
            const std::size_t next = replyLength * (part + 1) / parts;
            stream.Send(reply.data() + sent, next - sent);
            sent = next;
        }
        break;
    }
    case MeterFault::Kind::Surplus: {
        const std::size_t count = std::min(fault.count, reply.size() - replyLength);
        std::fill_n(reply.begin() + static_cast<std::ptrdiff_t>(replyLength), count, fault.byte);
        stream.Send(reply.data(), replyLength + count);
        break;
    }
    case MeterFault::Kind::Delay:
        std::this_thread::sleep_for(fault.gap);
        stream.Send(reply.data(), replyLength);
        break;
    case MeterFault::Kind::Close:
        return false;
    }
    return true;
}

} // namespace mmp
