#include "historytap.h"

#include "files/fileio.h"
#include "sha256.h"

#include <fstream>
#include <memory>

namespace mmp {
namespace {

std::uint16_t SerialOf(const ParamWireBytes& record)
{
    // The wire form puts the 16-bit serial number most significant byte first.
    return static_cast<std::uint16_t>(record[0] << 8 | record[1]);
}

} // namespace

std::string FileSha256(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    Sha256 sha256;
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0) {
            sha256.add(buffer, static_cast<std::size_t>(in.gcount()));
        }
    }
    if (in.bad()) {
        return {};
    }
    const std::optional<Sha256Digest> digest = sha256.digest();
    if (!digest) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : *digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

HistoryTap::HistoryTap(HistoryRecorder& recorder, std::chrono::milliseconds progressPeriod)
    : m_recorder(recorder), m_progressPeriod(progressPeriod)
{
}

void HistoryTap::UploadStarted(std::size_t recordCount)
{
    std::lock_guard guard(m_lock);
    HistoryEvent event;
    event.kind = HistoryKind::Upload;
    event.time = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    // One link at a time: the meter whose record was read on it.
    if (m_held.size() == 1) {
        event.address = m_held.begin()->first.ToString();
        event.serial = SerialOf(m_held.begin()->second);
    }
    event.file = m_uploadFile;
    event.fileSha256 = m_uploadSha256;
    event.recordCount = recordCount;
    event.outcome = "Upload not finished: 0 of " + std::to_string(recordCount) + " records sent";
    event.key = m_recorder.Keep(event);
    m_upload = std::move(event);
    m_uploadKept = std::chrono::steady_clock::now();
}

void HistoryTap::UploadStep()
{
    std::lock_guard guard(m_lock);
    if (!m_upload) {
        return;
    }
    ++m_upload->recordsSent;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_uploadKept < m_progressPeriod) {
        return;
    }
    m_upload->outcome = "Upload not finished: " + std::to_string(m_upload->recordsSent) + " of " +
                        std::to_string(m_upload->recordCount) + " records sent";
    m_recorder.Keep(*m_upload);
    m_uploadKept = now;
}

void HistoryTap::BeginUpload(const std::filesystem::path& file)
{
    std::string sha256 = FileSha256(file);
    std::lock_guard guard(m_lock);
    m_uploadFile = PathText(file);
    m_uploadSha256 = std::move(sha256);
}

void HistoryTap::Observe(const LinkResult& result)
{
    HistoryEvent event;
    event.address = result.address.ToString();
    event.outcome = DescribeLinkResult(result);
    std::lock_guard guard(m_lock);
    const auto held = m_held.find(result.address);
    const bool ended = result.event == LinkEvent::Refused || result.event == LinkEvent::Lost;
    switch (result.event) {
    case LinkEvent::ParametersRead:
        if (!result.meterRecord) {
            return;
        }
        event.kind = HistoryKind::Read;
        event.record = ToWireBytes(*result.meterRecord);
        m_held[result.address] = *event.record;
        break;
    case LinkEvent::ParametersWritten:
        if (!result.meterRecord) {
            return;
        }
        event.kind = HistoryKind::Write;
        event.record = ToWireBytes(*result.meterRecord);
        if (held != m_held.end()) {
            event.before = held->second;
        }
        event.acknowledged = true;
        m_held[result.address] = *event.record;
        break;
    case LinkEvent::UploadDone:
    case LinkEvent::Refused:
    case LinkEvent::Lost:
        if (result.task == LinkTask::Write) {
            event.kind = HistoryKind::Write;
            if (result.sentRecord) {
                event.record = ToWireBytes(*result.sentRecord);
            }
            if (held != m_held.end()) {
                event.before = held->second;
            }
            event.acknowledged = false;
        } else if (result.task == LinkTask::Upload) {
            if (m_upload) {
                // The event kept as the upload went, now ended.
                event.key = m_upload->key;
                event.time = m_upload->time;
                m_upload.reset();
            }
            event.kind = HistoryKind::Upload;
            event.file = m_uploadFile;
            event.fileSha256 = m_uploadSha256;
            event.recordsSent = result.recordsSent;
            event.recordCount = result.recordCount;
            event.acknowledged = result.event == LinkEvent::UploadDone;
            if (held != m_held.end()) {
                event.serial = SerialOf(held->second);
            }
        } else {
            // A read that failed, or an idle link lost: nothing the meter holds changed.
            if (ended) {
                m_held.erase(result.address);
            }
            return;
        }
        break;
    case LinkEvent::Disconnected:
        m_held.erase(result.address);
        return;
    case LinkEvent::Connected:
    case LinkEvent::Reverted:
        return;
    }
    if (event.record) {
        event.serial = SerialOf(*event.record);
    } else if (event.before && !event.serial) {
        event.serial = SerialOf(*event.before);
    }
    // The link is over: the next one starts with a read of what the meter holds then.
    if (ended) {
        m_held.erase(result.address);
    }
    m_recorder.Keep(std::move(event));
}

void HistoryTap::Verified(const BluetoothAddress& address, const ParamBlock& readBack, bool matches,
                          std::string outcome)
{
    HistoryEvent event;
    event.kind = HistoryKind::Verify;
    event.address = address.ToString();
    event.record = ToWireBytes(readBack);
    event.serial = SerialOf(*event.record);
    event.acknowledged = matches;
    event.outcome = !outcome.empty() ? std::move(outcome)
                    : matches        ? "Verified: the meter holds all 257 bytes as written"
                                     : "Verify failed: the meter holds a different record";
    {
        std::lock_guard guard(m_lock);
        m_held[address] = *event.record;
    }
    m_recorder.Keep(std::move(event));
}

} // namespace mmp
