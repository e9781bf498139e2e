#pragma once
// The worker as the window sees it: a real worker thread, a real main-thread loop (the test's
// own thread serves the hand-off), and a virtual meter at the far end of real socket pairs.

#include "link/bt.h"
#include "link/queuedmainthread.h"
#include "sim/virtualmeter.h"
#include "tests/support/virtualstack.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mmp::test {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Records every notification with the time it ran. Notifications run on the main thread
// only, so nothing here needs a lock; one running elsewhere fails the test.
class RecordingNotifications : public BTNotifications
{
public:
    explicit RecordingNotifications(QueuedMainThread& mainThread) : m_mainThread(mainThread) {}

    struct Note
    {
        std::string name;
        Clock::time_point at;
    };

    Names names() const;
    std::size_t count(const std::string& name) const;
    // The time of the n-th (0-based) notification of that name.
    Clock::time_point timeOf(const std::string& name, std::size_t n = 0) const;
    void clear()
    {
        m_notes.clear();
        results.clear();
    }

    // Runs after each notification has been recorded, still on the main thread.
    std::function<void(const std::string&)> onNote;
    // CollectParameters hands this record to the worker when set.
    std::optional<ParamBlock> collected;
    std::optional<ParamBlock> shown;              // the record of the last ShowParameters
    std::size_t uploadCount = 0;                  // of the last BeginUploadProgress
    std::optional<ConnectFailure> connectFailure; // of the last ReportConnectFailed
    // Every ReportResult, kept apart from the names so that the sequences above stay the
    // window's; the lent records are copied.
    struct Result
    {
        LinkResult result;
        std::optional<ParamBlock> meterRecord;
        std::optional<ParamBlock> sentRecord;
    };
    std::vector<Result> results;
    // The descriptions of the results, in order.
    Names resultTexts() const;

    void ShowSearching() override { Record("ShowSearching"); }
    void HideSearching() override { Record("HideSearching"); }
    void ReportDiscoveryRefused() override { Record("ReportDiscoveryRefused"); }
    void ReportNoRadio() override { Record("ReportNoRadio"); }
    void ShowConnecting() override { Record("ShowConnecting"); }
    void HideConnecting() override { Record("HideConnecting"); }
    void EnterConnectedView() override { Record("EnterConnectedView"); }
    void EnterDisconnectedView() override { Record("EnterDisconnectedView"); }
    void ReportLinkLost() override { Record("ReportLinkLost"); }
    void ReportConnectFailed(ConnectFailure reason) override
    {
        connectFailure = reason;
        Record("ReportConnectFailed");
    }
    void ShowParameters(ParamBlock& record) override
    {
        shown = record;
        Record("ShowParameters");
    }
    void CollectParameters(ParamBlock& record) override
    {
        if (collected) {
            record = *collected;
        }
        Record("CollectParameters");
    }
    void BeginUploadProgress(std::size_t recordCount) override
    {
        uploadCount = recordCount;
        Record("BeginUploadProgress");
    }
    void StepUploadProgress() override { Record("StepUploadProgress"); }
    void EndUploadProgress() override { Record("EndUploadProgress"); }
    void LampIdle() override { Record("LampIdle"); }
    void LampBusy() override { Record("LampBusy"); }
    void LampOff() override { Record("LampOff"); }
    void ReportResult(const LinkResult& result) override;

private:
    void Record(const char* name);

    QueuedMainThread& m_mainThread;
    std::vector<Note> m_notes;
};

// What the window sees from "Search and connect" to the record in the editor.
extern const Names kSearchAndConnect;
// Every loss of the link.
extern const Names kLinkLost;

// The record's 257 bytes in memory order as hexadecimal text: comparable, and readable when not
// equal.
std::string RecordHex(const ParamBlock& record);

Names Join(std::initializer_list<Names> parts);
// The notifications of one record-sized exchange: the lamp lime, then blue.
Names Exchanges(std::size_t count);

// A frame as the meter received it: its command byte and its length in bytes.
struct SeenFrame
{
    std::uint8_t command = 0;
    std::size_t length = 0;

    bool operator==(const SeenFrame&) const = default;
    friend void PrintTo(const SeenFrame& frame, std::ostream* out);
};
using SeenFrames = std::vector<SeenFrame>;

// The worker with a main thread to serve it and a recorder of its notifications, over whichever
// Bluetooth stack the test brings: the virtual one (BTTest), socket pairs whose far end the test
// plays, BlueZ behind the fake BlueZ, or Windows' over a fake PC.
class WorkerTest : public testing::Test
{
public:
    // Short periods, and time-outs long enough for a loaded machine. The keep-alive is long
    // so that no ping runs unless a test asks for one.
    static BTTimings Fast();
    // Fast(), with short time-outs, for meters that stay silent.
    static BTTimings QuickTimeOuts();

protected:
    // The stack may be a member of the derived fixture: it is used only from Start() on.
    explicit WorkerTest(BluetoothStack& stack) : m_workerStack(stack) {}
    // Ends the worker before the derived fixture's stack goes; a derived TearDown calls this.
    void TearDown() override;

    // A new worker, started; an earlier one ends first.
    void Start(BTTimings timings = Fast());

    // Serve the main thread until the condition holds; false after the time-out.
    bool ServeUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = 30s);
    bool ServeUntilNote(const std::string& name, std::size_t count = 1,
                        std::chrono::milliseconds timeout = 30s);
    bool ServeUntilState(LinkState state, std::chrono::milliseconds timeout = 30s);
    // Serves a while longer, to show that nothing more happens.
    void Settle(std::chrono::milliseconds duration = 200ms) { m_main.ServeFor(duration); }

    // "Search and connect" with the meter in range: the window sees the search, the link open
    // and the record, and the worker ends Connected.
    void SearchAndConnect();
    // "Search and connect" where no radio can be used: the operator is told, the worker stays
    // Idle.
    void SearchReportsNoRadio();
    // "Search and connect" where the meter is found but the link cannot be opened: the window
    // sees the search and the wait, then the reason; the worker ends Idle.
    void OpenFailureIsReported(ConnectFailure reason);
    // "Search and connect", then the meter closes its end of the open link (closeMeter does
    // that): the operator is told the link is lost, the worker ends Idle.
    void ClosedMeterIsReportedLost(const std::function<void()>& closeMeter);

    // The operator's road through every command, over the stack at hand, with the worker started
    // and a keep-alive short enough to ping twice meanwhile: "Search and connect" reads the
    // meter's record, "Send parameters" writes it with a new serial number, "Send data" uploads
    // three records, the idle link is pinged, "Disconnect" ends it. frames: what the meter has
    // received so far.
    void TravelTheRoad(BluetoothAddress meter, const std::function<SeenFrames()>& frames);
    // "Search and connect" again after the road: the meter holds what the road wrote.
    void SearchAndConnectAgainReadsTheWrittenRecord();

    QueuedMainThread m_main;
    RecordingNotifications m_notes{m_main};
    std::unique_ptr<BT> m_bt;

private:
    BluetoothStack& m_workerStack;
};

// The worker over the virtual stack, with the virtual meter in range.
class BTTest : public WorkerTest
{
protected:
    BTTest() : WorkerTest(m_stack) {}

    // Searches, connects and reads; then forgets the notifications and the frames so far.
    void Connect(BTTimings timings = Fast());

    std::vector<std::uint8_t> Commands() const { return m_meter.commands(); }

    VirtualMeter m_meter;
    VirtualStack m_stack{m_meter};
};

} // namespace mmp::test
