#include "meterprotocol.h"

#include <algorithm>
#include <cstring>

namespace mmp {

void FrameRecordText(std::span<std::uint8_t> frame, std::uint8_t command)
{
    frame[0] = command;
    frame[kRecordFrameLength - 2] = kCR;
    frame[kRecordFrameLength - 1] = kLF;
}

std::size_t BuildUploadFrame(std::span<std::uint8_t> buffer, std::string_view record)
{
    const std::size_t length = UploadFrameLength(record.size());
    if (length + 1 > buffer.size()) {
        return 0;
    }
    buffer[0] = CmdUploadRecord;
    std::memcpy(buffer.data() + 1, record.data(), record.size());
    buffer[1 + record.size()] = kCR;
    buffer[2 + record.size()] = kLF;
    buffer[length] = 0; // never sent
    return length;
}

bool EndsWithLineEnd(const std::uint8_t* frame, std::size_t length)
{
    return length >= 3 && frame[length - 2] == kCR && frame[length - 1] == kLF;
}

std::size_t RequestFrameLength(const std::uint8_t* input, std::size_t size, std::size_t limit)
{
    if (size == 0) {
        return 0;
    }
    switch (input[0]) {
    case CmdWriteParameters:
        return size >= kRecordFrameLength ? kRecordFrameLength : 0;
    case CmdUploadRecord: {
        const auto* end = std::find(input + 1, input + size, kLF);
        if (end != input + size) {
            return static_cast<std::size_t>(end - input) + 1;
        }
        return size >= limit ? size : 0;
    }
    default:
        return 1; // the one-byte commands, and any stray byte
    }
}

} // namespace mmp
