#pragma once
// The link worker: the one thread that talks to the meter. Three parts, each on the one below:
// BT's state machine (searching, connecting, connected, the work the window asks for); the
// meter's commands (ping, end of link, read, write, upload, revert: what a frame means, which
// reply counts, the repeats after ESC); MeterLink (the stream and IoBuffer: opening and closing
// the link and the framed exchange under the reply time-outs, blind to what the bytes mean).
//
//   window (main thread) --Request*()--> LinkRequest + RequestEvent --> worker thread
//   worker thread --BTNotifications through MainThread::Invoke--> window (waits for the return)
//   worker thread --BluetoothStack--> search;  commands --MeterLink--> LinkStream --> meter
//   MeterLink --MeterLinkEvents--> BT: the lamp, passed on to the window; why an exchange failed,
//   kept for the LinkResult
//
// LinkLock guards LinkState, LinkRequest and the hand-over of an upload list, and is never held
// while the worker talks to the meter or issues a notification. Everything else (ParamBlock,
// the MeterLink with its IoBuffer and stream, DeviceAddress, RadioFound, FirstReadStore) belongs
// to the worker's thread; the window sees the record only inside ShowParameters and
// CollectParameters.

#include "bluetoothaddress.h"
#include "bluetoothstack.h"
#include "btnotifications.h"
#include "eventpair.h"
#include "files/datarecordlist.h"
#include "mainthread.h"
#include "meterlink.h"
#include "meterlinkevents.h"
#include "protocol/meterprotocol.h"
#include "record/firstreadstore.h"
#include "record/paramblock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mmp {

// The worker's state; a request names the state it asks for.
enum class LinkState : std::int32_t
{
    Idle = 0,
    Searching = 1,
    Connecting = 2,
    Connected = 3,
    Disconnecting = 4,
    SendingParameters = 5,
    Uploading = 6,
    ReadingParameters = 7,
    Reverting = 8,
};

// What the window last asked for: the state it wants, or nothing at all.
using LinkRequest = std::optional<LinkState>;
inline constexpr LinkRequest kNoRequest = std::nullopt;

// The periods and time-outs; tests pass shorter ones.
struct BTTimings
{
    std::chrono::milliseconds keepAlive{2000};  // idle wait before a ping
    std::chrono::milliseconds searchPause{100}; // between two searches
    std::chrono::milliseconds pause{500};       // after CmdDisconnect; after opening
    std::chrono::microseconds firstReply{MeterLink::kFirstReply}; // first part of a reply
    std::chrono::microseconds nextPart{MeterLink::kNextPart};     // each further part
};

class BT : private MeterLinkEvents
{
public:
    // Binds the Bluetooth functions; the thread starts only with Resume(). Construct on the
    // main thread.
    BT(BTNotifications& notifications, MainThread& mainThread, BluetoothStack& stack,
       BTTimings timings = {});
    // Closes a link still open (LampOff then runs directly, on the main thread), frees the
    // lists, unbinds the Bluetooth functions. Runs Shutdown() first if the thread still runs.
    ~BT() override;
    BT(const BT&) = delete;
    BT& operator=(const BT&) = delete;

    void Resume();

    // Request operations: main thread only.
    void RequestSearch();
    void RequestDisconnect();
    void CancelSearch();
    void RequestSendParameters();
    void RequestRevert();
    // After a failed connection to a meter that lost its pairing: the worker removes this PC's
    // pairing with that meter, then searches as RequestSearch does (and pairs anew).
    void RequestRepair();
    // Takes the list. The window captions its progress window itself before the call.
    void RequestUpload(std::unique_ptr<DataRecordList> records);

    // Main thread: tells the worker to stop and waits for its thread to end, serving its
    // notifications meanwhile. The owner destroys the worker afterwards.
    void Shutdown();

    // Observers for tests; linkState() takes LinkLock, the others are for after Shutdown or
    // inside a notification.
    LinkState linkState() const;
    BluetoothAddress deviceAddress() const;
    bool radioFound() const;
    const ParamBlock& paramBlock() const;
    const FirstReadStore& firstReadStore() const;

private:
    // Stores the request (only while the state is onlyIn, when given) and wakes the worker.
    void PostRequest(LinkRequest request, std::optional<LinkState> onlyIn = std::nullopt);

    // The thread body and the state machine.
    void Execute();
    void SetLinkState(LinkState state);
    void MapRequest();
    void MapRequestLocked();
    void RunStateChain();
    void SearchLoop(bool rememberedFirst);
    // Whether the search must go on: a remembered meter that did not answer.
    bool ConnectingSteps();
    void LoseLink();
    // Tells the window what became of the work; the fault and reply come from the exchange.
    void Report(LinkEvent event, const ParamBlock* meterRecord = nullptr);
    // The exchange's or the command's reason why the work ended; the meter's byte with
    // WrongReply.
    void Fail(LinkFault fault, std::uint8_t reply = 0);
    void Pause(std::chrono::milliseconds duration);

    // The link's events: the lamp goes on to the window, an exchange's fault into the report.
    void LampIdle() override;
    void LampBusy() override;
    void LampOff() override;
    void ExchangeFailed(LinkFault fault) override;

    // The meter's commands.
    bool PingMeter();
    void SendDisconnect();
    bool ReadParameters();
    bool WriteParameters();
    bool UploadRecords(std::unique_ptr<DataRecordList> records);
    bool UploadRecord(std::string_view record);
    std::size_t BuildRecordFrame(std::string_view record);
    void RevertParameters();

    // Runs a notification on the main thread and waits for it; directly when already there.
    template <class Call> void Notify(const Call& call);

    BTNotifications& m_notifications;
    MainThread& m_mainThread;
    BluetoothStack& m_stack;
    const BTTimings m_timings;
    const std::thread::id m_mainThreadId;

    BluetoothAddress m_deviceAddress;
    bool m_deviceRemembered = false; // the last search found it among the paired meters
    std::string m_radio;             // the radio that found the meter, when the stack tells
    // What the work under way is and why it ended; the upload's counts.
    LinkTask m_task = LinkTask::Read;
    LinkFault m_fault = LinkFault::None;
    std::uint8_t m_faultReply = 0;
    std::size_t m_recordsSent = 0;
    std::size_t m_recordCount = 0;
    MeterLink m_link;
    ParamBlock m_paramBlock;
    // Handed over by RequestUpload under LinkLock; the upload takes it out under the same lock,
    // so the window can never free a list that is being sent.
    std::unique_ptr<DataRecordList> m_dataRecordList;
    FirstReadStore m_firstReadStore;
    bool m_radioFound = false;
    EventPair m_events;
    mutable std::mutex m_linkLock;
    LinkState m_linkState = LinkState::Idle;
    LinkRequest m_linkRequest = kNoRequest;
    bool m_repairWanted = false; // under LinkLock: the next search removes the pairing first

    std::thread m_thread;
    bool m_terminated = false;  // worker thread only
    bool m_threadEnded = false; // main thread only: set by the worker's last notification
};

} // namespace mmp
