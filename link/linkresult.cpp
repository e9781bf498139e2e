#include "linkresult.h"

#include <cstdio>

namespace mmp {
namespace {

std::string Hex(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string Records(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

// Seconds as the time-outs are set: whole ones plainly, others to a tenth.
std::string Seconds(std::chrono::microseconds duration)
{
    const long long tenths = (duration.count() + 50'000) / 100'000;
    char text[32];
    if (tenths % 10 == 0) {
        std::snprintf(text, sizeof text, "%lld s", tenths / 10);
    } else {
        std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    }
    return text;
}

std::string WhileDoing(LinkTask task)
{
    switch (task) {
    case LinkTask::Read:
        return "while reading the parameters";
    case LinkTask::Write:
        return "while writing the parameters";
    case LinkTask::Upload:
        return "during the upload";
    case LinkTask::Ping:
        return "while idle";
    }
    return {};
}

std::string WhatWentWrong(const LinkResult& result)
{
    switch (result.fault) {
    case LinkFault::SendFailed:
        return "sending failed";
    case LinkFault::NoReply:
        return "no answer within " + Seconds(result.replyTimeOut);
    case LinkFault::Closed:
        return "the meter closed the link";
    case LinkFault::Failed:
        return "the link failed";
    case LinkFault::WrongReply:
        return "unexpected reply " + Hex(result.reply);
    case LinkFault::Garbled:
        return "the record arrived garbled";
    case LinkFault::AskedTooOften:
        return "the meter asked for it again at every attempt";
    case LinkFault::RecordTooLong:
        return "a record too long to send";
    case LinkFault::None:
        break;
    }
    return "no reason given";
}

std::string Refusal(const LinkResult& result)
{
    if (result.fault == LinkFault::RecordTooLong) {
        return "Upload: record " + std::to_string(result.recordsSent + 1) + " of " +
               std::to_string(result.recordCount) + " is too long to send; " +
               Records(result.recordsSent) + " sent";
    }
    const std::string answer = result.fault == LinkFault::WrongReply
                                   ? " (" + Hex(result.reply) + ")"
                                   : ": " + WhatWentWrong(result);
    switch (result.task) {
    case LinkTask::Write:
        return "Meter refused the record" + answer;
    case LinkTask::Upload:
        return "Upload: meter refused record " + std::to_string(result.recordsSent + 1) + " of " +
               std::to_string(result.recordCount) + answer + "; " + Records(result.recordsSent) +
               " sent";
    case LinkTask::Read:
        return "Meter refused to send its parameters" + answer;
    case LinkTask::Ping:
        return "Meter answered the link check wrongly" + answer;
    }
    return {};
}

} // namespace

std::string DescribeLinkResult(const LinkResult& result)
{
    switch (result.event) {
    case LinkEvent::Connected:
        return "Connected";
    case LinkEvent::ParametersRead:
        return "Parameters read";
    case LinkEvent::ParametersWritten:
        return "Parameters written";
    case LinkEvent::Reverted:
        return "First parameters restored in the editor, not sent";
    case LinkEvent::UploadDone:
        return "Upload: " + Records(result.recordsSent) + " sent";
    case LinkEvent::Disconnected:
        return "Disconnected";
    case LinkEvent::Refused:
        return Refusal(result);
    case LinkEvent::Lost: {
        std::string text = "Link lost " + WhileDoing(result.task) + ": " + WhatWentWrong(result);
        if (result.task == LinkTask::Upload) {
            text += "; " + std::to_string(result.recordsSent) + " of " +
                    Records(result.recordCount) + " sent";
        }
        return text;
    }
    }
    return {};
}

// BlueZ asks each device's name once per discovery, and after a failed request not again for
// five minutes (main.conf's RemoteNameRequestRetryDelay): a meter without extended inquiry
// response whose request failed stays nameless for the whole search, but answers by its address.
NamelessDevicesText DescribeNamelessDevices(std::size_t count)
{
    NamelessDevicesText text;
    text.reason = count == 1 ? "The search saw 1 Bluetooth device that did not tell its name; "
                               "the meter may be that one."
                             : "The search saw " + std::to_string(count) +
                                   " Bluetooth devices that did not tell their names; the meter "
                                   "may be one of them.";
    text.remedy = "Switch the meter off and on and search again; a device whose name could not be "
                  "asked is asked again only after 5 minutes. Or give the meter's address: dlmx "
                  "scan --all lists the devices without a name, dlmx read --address ADDRESS "
                  "connects to one without its name.";
    return text;
}

} // namespace mmp
