#pragma once
// dlmx's hold on one meter: the worker BT driven as the window drives it, through its request
// operations, with the program's main thread serving the worker's notifications while it
// waits for each outcome.
//
//   main thread: Connect / Write / Upload / Disconnect --Request*--> BT (worker thread)
//   BT --notifications through QueuedMainThread--> HeadlessNotifications (main thread)
//   BT --ReportResult--> HeadlessNotifications: why a write or an upload failed
//                             \--> WorkHistory: every record read and written, every upload
//   BT --ChosenMeterStack (address filter)--> the platform's stack
//   the platform's stack --PIN question--> CommandLinePin (--pin)
//
// So every rule of the link (frames, ESC repeats, time-outs, the keep-alive, the loss
// sequence) is the window's.

#include "chosenmeterstack.h"
#include "commandlinepin.h"
#include "headlessnotifications.h"
#include "link/bt.h"
#include "link/queuedmainthread.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mmp {

enum class SessionOutcome
{
    Done,
    Refused,    // the meter answered a write or upload frame, not with ACK: failure() says how
    NoRadio,    // no Bluetooth radio (or no Bluetooth service) to search with
    NoMeter,    // the search time passed without the meter
    OpenFailed, // the meter was found, but the link could not be opened: connectFailure() says why
    LinkLost,   // the worker's loss sequence ran
};

struct SessionOptions
{
    std::optional<BluetoothAddress> address; // only this meter; nothing: the first found
    std::chrono::milliseconds searchTime{20'000};
    BTTimings timings;
    // The answer when a meter asks for a PIN to pair; nothing: there is nobody to ask.
    std::optional<std::string> pin;
    // A passkey that a meter asks to compare is confirmed (--confirm); else refused.
    bool confirm = false;
    // Said on standard error as each search begins, for a person who waits at a terminal;
    // empty: nothing.
    std::string searchNotice;
    // Where what the worker reports is kept; nothing: no history.
    WorkHistory* history = nullptr;
    // A meter that lost this PC's pairing gets it removed and made anew (Repair).
    bool repair = false;
};

class MeterSession
{
public:
    // Construct on the main thread; the worker starts at once and waits for a request.
    MeterSession(BluetoothStack& stack, SessionOptions options);
    // Ends the worker (a link still open gets the disconnect command first).
    ~MeterSession();
    MeterSession(const MeterSession&) = delete;
    MeterSession& operator=(const MeterSession&) = delete;

    // Searches, opens the link and reads the record, like "Search and connect".
    SessionOutcome Connect();
    // After an OpenFailed for a lost pairing: removes this PC's pairing with that meter, then
    // connects as Connect does, pairing anew.
    SessionOutcome Repair();
    // The record that the last Connect read.
    const ParamBlock& record() const { return m_record; }
    // The meter of the last link opened, or that the last failed open was about.
    BluetoothAddress address() const;
    // Why the link of the last OpenFailed could not be opened.
    ConnectFailure connectFailure() const { return m_notifications.connectFailure(); }
    // The meter's pairing question that the options left unanswered last; nothing when none.
    std::optional<PairingQuestion> unansweredQuestion() const { return m_pin.unanswered(); }
    // The devices without a name that the last search saw, when it found no meter.
    std::size_t nameless() const { return m_notifications.nameless(); }
    const SessionOptions& options() const { return m_options; }
    // The next Connect reaches only the meter connected last, also without an address given.
    void StayWithThisMeter();

    // Writes the record (its checksum computed afresh) and waits for the meter's answer.
    SessionOutcome Write(const ParamBlock& record);
    // Sends the records with the progress shown on `progress`.
    SessionOutcome Upload(std::unique_ptr<DataRecordList> records, UploadProgress& progress);
    // Sends the disconnect command and closes the link; nothing when it is closed already.
    void Disconnect();
    WorkHistory* history() const { return m_options.history; }
    // What the worker said of the last work that failed: why a refusal was one.
    const LinkResult& failure() const { return m_notifications.failure(); }

private:
    bool Connected() const;
    SessionOutcome Search(bool repair);
    void ServeUntil(const std::function<bool()>& finished);
    // After the loss sequence: was it the meter refusing this work?
    SessionOutcome LossOf(LinkTask task) const;

    QueuedMainThread m_mainThread;
    HeadlessNotifications m_notifications;
    ChosenMeterStack m_stack;
    CommandLinePin m_pin;
    const SessionOptions m_options;
    ParamBlock m_record;
    std::unique_ptr<BT> m_bt; // last: it ends before what it uses
};

} // namespace mmp
