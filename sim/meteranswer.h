#pragma once
// What a sound meter answers: one complete request frame and the record it holds in, the reply
// and what the frame leaves in the meter out. The virtual meter bends this with its scripted
// faults; the answer itself knows nothing of them.

#include "protocol/meterprotocol.h"
#include "record/paramblock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mmp {

struct MeterAnswer
{
    // The reply, with room after it for the surplus bytes a fault may add.
    std::array<std::uint8_t, kIoBufferSize> reply{};
    std::size_t replyLength = 0;
    // The record a write that was taken leaves in the meter.
    std::optional<ParamBlock> record;
    // The text of a record an upload frame delivered, without command byte, CR and LF.
    std::optional<std::string> uploaded;
};

MeterAnswer AnswerFrame(const std::uint8_t* frame, std::size_t length, const ParamBlock& record);

} // namespace mmp
