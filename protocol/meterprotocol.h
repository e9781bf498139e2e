#pragma once
// The meter's language, spoken by both peers: the worker and the virtual meter.
//
//   ping        14                      -> 14
//   disconnect  19                      -> (nothing)
//   read        13                      -> 13, 514 hexadecimal digits, two bytes not examined
//   write       12, 514 digits, CR, LF  -> ACK | ESC | anything else (a refusal)
//   upload      11, record text, CR, LF -> ACK | ESC | anything else (a refusal)
//
// Every frame is built at the start of the worker's one buffer, and every reply lands there,
// so the buffer's size bounds the longest data record that can be sent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mmp {

// The Bluetooth name the meter announces; compared byte for byte, case and blanks counting.
inline constexpr std::string_view DeviceName = "Velmor-DLMX20k";

inline constexpr std::uint8_t CmdUploadRecord = 0x11;
inline constexpr std::uint8_t CmdWriteParameters = 0x12;
inline constexpr std::uint8_t CmdReadParameters = 0x13;
inline constexpr std::uint8_t CmdPing = 0x14;
inline constexpr std::uint8_t CmdDisconnect = 0x19;

// One-byte replies to a write or an upload frame.
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t ESC = 0x1B; // send the same frame again
// A write or an upload frame is sent at most this often while the meter answers ESC.
inline constexpr int kMaxAttempts = 4;

// The line end that closes the write and upload frames.
inline constexpr std::uint8_t kCR = 0x0D;
inline constexpr std::uint8_t kLF = 0x0A;

inline constexpr std::size_t kIoBufferSize = 1024;
// The parameter record's wire form: its 257 bytes as two hexadecimal digits each.
inline constexpr std::size_t kParamTextLength = 514;
// Command byte, the record's text, two bytes: the write frame, and the read reply.
inline constexpr std::size_t kRecordFrameLength = 1 + kParamTextLength + 2;
// Command byte, CR and LF around the record; the frame is built with a terminating zero
// after the LF that is not sent.
inline constexpr std::size_t kUploadFrameOverhead = 3;
inline constexpr std::size_t kMaxRecordLength = kIoBufferSize - kUploadFrameOverhead - 1;

static_assert(kRecordFrameLength == 517);
static_assert(kMaxRecordLength == 1020);

// The bytes the meter answers a command with; 0 for the disconnect and for unknown bytes.
constexpr std::size_t ReplyLength(std::uint8_t command)
{
    switch (command) {
    case CmdReadParameters:
        return kRecordFrameLength;
    case CmdPing:
    case CmdWriteParameters:
    case CmdUploadRecord:
        return 1;
    default:
        return 0;
    }
}

constexpr std::size_t UploadFrameLength(std::size_t recordLength)
{
    return recordLength + kUploadFrameOverhead;
}

// The record's text in a write frame or a read reply: the 514 characters after the command
// byte.
inline char* RecordText(std::uint8_t* frame)
{
    return reinterpret_cast<char*>(frame + 1);
}
inline const char* RecordText(const std::uint8_t* frame)
{
    return reinterpret_cast<const char*>(frame + 1);
}

// Puts the command byte and CR, LF around a record text that the caller writes (or has
// written) at RecordText(). The frame needs kRecordFrameLength bytes.
void FrameRecordText(std::span<std::uint8_t> frame, std::uint8_t command);

// Builds an upload frame for a record that is already in the meter's code page: command byte,
// record, CR, LF and a terminating zero that is not sent. The frame's length to send, or 0
// when the record does not fit the buffer (nothing is written then).
std::size_t BuildUploadFrame(std::span<std::uint8_t> buffer, std::string_view record);

// Whether a frame of `length` bytes ends with CR, LF after at least its command byte.
bool EndsWithLineEnd(const std::uint8_t* frame, std::size_t length);

// The meter's side: the length of the complete request frame at the start of `input`, or 0
// while it is incomplete. An upload frame runs to its LF; one that reaches `limit` bytes
// without it is taken as it is (a broken frame). Any other byte is a frame of its own.
std::size_t RequestFrameLength(const std::uint8_t* input, std::size_t size, std::size_t limit);

} // namespace mmp
