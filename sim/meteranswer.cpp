/*
 * Works out the meter's answer to one frame from the frame and the current record alone. The first
 * byte picks the case. Nothing is stored here: an accepted record or upload is handed back in the
 * answer for the caller to act on.
 */
#include "meteranswer.h"

namespace mmp {

// Needs at least one byte in frame, as the command is read without a length check.
MeterAnswer AnswerFrame(const std::uint8_t* frame, std::size_t length, const ParamBlock& record)
{
    MeterAnswer answer;
    switch (frame[0]) {
    case CmdPing:
        answer.reply[0] = CmdPing;
        answer.replyLength = 1;
        break;
    case CmdReadParameters: {
        // EncodeParamBlock sets a fresh checksum in its argument; record keeps the one to be sent.
        ParamBlock copy = record;
        char* text = RecordText(answer.reply.data());
        EncodeParamBlock(copy, text);
        // The meter sends the checksum it holds, right or wrong.
        text[kParamTextLength - 2] = HexDigit(static_cast<std::uint8_t>(record.BlockChecksum >> 4));
        text[kParamTextLength - 1] =
            HexDigit(static_cast<std::uint8_t>(record.BlockChecksum & 0x0F));
        FrameRecordText(answer.reply, CmdReadParameters);
        answer.replyLength = kRecordFrameLength;
        break;
    }
    case CmdWriteParameters: {
        ParamBlock written;
        const ParamDecodeResult decoded = DecodeParamBlock(RecordText(frame), written);
        const bool valid =
            decoded.hexDigits && decoded.checksumValid && EndsWithLineEnd(frame, length);
        answer.reply[0] = valid ? ACK : ESC;
        answer.replyLength = 1;
        if (valid) {
            answer.record = written;
        }
        break;
    }
    case CmdUploadRecord: {
        const bool valid = EndsWithLineEnd(frame, length);
        answer.reply[0] = valid ? ACK : ESC;
        answer.replyLength = 1;
        if (valid) {
            // Leaves out the command byte and the two bytes at the end: a 12-byte frame yields 9
            // characters.
            answer.uploaded.emplace(reinterpret_cast<const char*>(frame + 1), length - 3);
        }
        break;
    }
    default: // CmdDisconnect and stray bytes get no answer
        break;
    }
    return answer;
}

} // namespace mmp
