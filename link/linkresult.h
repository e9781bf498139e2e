#pragma once
// What became of the work the operator asked for: a link opened, a record read or written, an
// upload, a refusal or a lost link, with what the meter answered. The worker's other
// notifications say what the window must show; this one says what happened, for the window's
// status line and for dlmx.

#include "bluetoothaddress.h"
#include "record/paramblock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mmp {

enum class LinkEvent
{
    Connected,         // the link is open; the record is read next
    ParametersRead,    // the record arrived and is shown
    ParametersWritten, // the meter acknowledged the record
    Reverted,          // the first record read is back in the editor, not sent
    UploadDone,        // every record of the data file was acknowledged
    Disconnected,      // the operator ended the link
    Refused,           // the meter answered, but not with what the work needed
    Lost,              // the meter stopped answering, or the link failed
};

// What was under way when the meter refused or the link was lost.
enum class LinkTask
{
    Read,
    Write,
    Upload,
    Ping,
};

// Why the work did not end well.
enum class LinkFault
{
    None,
    SendFailed,    // the frame could not be sent
    NoReply,       // no reply, or not all of it, in time
    Closed,        // the meter closed the link
    Failed,        // the link failed while the reply came
    WrongReply,    // a reply byte the work does not know (reply holds it)
    Garbled,       // a record that is not all hexadecimal digits
    AskedTooOften, // the meter asked for the frame again at every attempt
    RecordTooLong, // a data-file record longer than a frame holds: never sent
};

struct LinkResult
{
    LinkEvent event = LinkEvent::Connected;
    LinkTask task = LinkTask::Read;
    LinkFault fault = LinkFault::None;
    std::uint8_t reply = 0;                    // the meter's reply byte, for WrongReply
    std::size_t recordsSent = 0;               // an upload: the records the meter acknowledged
    std::size_t recordCount = 0;               // an upload: the records in the file
    std::chrono::microseconds replyTimeOut{0}; // NoReply: the time the reply had
    BluetoothAddress address;                  // the meter
    std::string radio; // Connected: the radio that found it, when the stack tells
    // ParametersRead and ParametersWritten: the record the meter now holds, as it holds it
    // (a date it has not set still reads 0, 0, 0); lent for the length of the call.
    const ParamBlock* meterRecord = nullptr;
    // ParametersWritten, and Refused or Lost while writing: the record sent to the meter, as
    // sent (its checksum set); lent for the length of the call.
    const ParamBlock* sentRecord = nullptr;
};

// One line for the operator: "Parameters written", "Meter refused the record (0x15)",
// "Upload: 312 records sent", "Link lost while reading the parameters: no answer within 5 s".
std::string DescribeLinkResult(const LinkResult& result);

// A search that ended without the meter, having seen this many devices that did not tell their
// name: what that means and what to do, in the window's box and in dlmx alike.
struct NamelessDevicesText
{
    std::string reason;
    std::string remedy;
};
NamelessDevicesText DescribeNamelessDevices(std::size_t count);

} // namespace mmp
