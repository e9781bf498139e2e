/*
 * Drives a worker from the test's own thread and compares what it told the window with fixed
 * sequences of names. A step makes a request on m_bt, then serves the main-thread queue until the
 * recorder or the link state shows the outcome; the notifications run during that serving. Start()
 * must come before the first request. Several steps compare the whole recording, so it has to be
 * cleared between one connection and the next. The record written on the road is built again for
 * the later reading, so both sides of that comparison come from one function.
 */
#include "tests/support/btfixture.h"

#include <algorithm>
#include <ostream>

namespace mmp::test {
namespace {

// The data file of the operator's road: two data records and the end-of-file record.
const std::vector<std::string> kRoadRecords = {
    ":10000000214601360121470136007EFE09D2190140\r\n",
    ":100010002146017E17C20001FF5F16002148011928\r\n",
    ":00000001FF\r\n",
};

// The record that the road writes: the meter's own with a new serial number, its checksum set
// as the worker sets it.
ParamBlock RoadRecord()
{
    ParamBlock record = VirtualMeter::DefaultRecord();
    record.SerialNo = 4711;
    char text[kParamTextLength];
    // The text is thrown away: the call is made for the checksum it leaves in record.
    EncodeParamBlock(record, text);
    return record;
}

} // namespace

const Names kSearchAndConnect = {"ShowSearching", "HideSearching",      "ShowConnecting",
                                 "LampIdle",      "EnterConnectedView", "HideConnecting",
                                 "LampBusy",      "LampIdle",           "ShowParameters"};
const Names kLinkLost = {"LampOff", "EnterDisconnectedView", "ReportLinkLost"};

// High half first: the byte 0x4A gives 4, then A. Fields of several bytes appear in the machine's
// byte order, which is harmless as both sides of a comparison are made here.
std::string RecordHex(const ParamBlock& record)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    std::string text;
    for (std::size_t i = 0; i < kParamBlockSize; ++i) {
        text += HexDigit(static_cast<std::uint8_t>(bytes[i] >> 4));
        text += HexDigit(static_cast<std::uint8_t>(bytes[i] & 0x0F));
    }
    return text;
}

Names Join(std::initializer_list<Names> parts)
{
    Names joined;
    for (const Names& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

Names Exchanges(std::size_t count)
{
    Names names;
    for (std::size_t i = 0; i < count; ++i) {
        names.insert(names.end(), {"LampBusy", "LampIdle"});
    }
    return names;
}

// Failures print the command in hexadecimal and the length in decimal: {0x12, 517} reads "12 517".
void PrintTo(const SeenFrame& frame, std::ostream* out)
{
    *out << HexDigit(static_cast<std::uint8_t>(frame.command >> 4))
         << HexDigit(static_cast<std::uint8_t>(frame.command & 0x0F)) << ' ' << frame.length;
}

Names RecordingNotifications::names() const
{
    Names result;
    for (const auto& note : m_notes) {
        result.push_back(note.name);
    }
    return result;
}

std::size_t RecordingNotifications::count(const std::string& name) const
{
    return static_cast<std::size_t>(std::count_if(
        m_notes.begin(), m_notes.end(), [&](const auto& note) { return note.name == name; }));
}

Clock::time_point RecordingNotifications::timeOf(const std::string& name, std::size_t n) const
{
    for (const auto& note : m_notes) {
        // n goes down only on a matching name, as && stops before it otherwise. With n = 1 the
        // first match lowers it to 0 and the second is returned. Too few matches fail the test
        // without ending it, and the caller gets a zero time.
        if (note.name == name && n-- == 0) {
            return note.at;
        }
    }
    ADD_FAILURE() << "no " << name;
    return {};
}

void RecordingNotifications::Record(const char* name)
{
    EXPECT_TRUE(m_mainThread.onMainThread()) << name << " ran off the main thread";
    // Stored before onNote runs, so that the callback already finds this note in names() and
    // count().
    m_notes.push_back({name, Clock::now()});
    if (onNote) {
        onNote(name);
    }
}

void RecordingNotifications::ReportResult(const LinkResult& result)
{
    EXPECT_TRUE(m_mainThread.onMainThread()) << "ReportResult ran off the main thread";
    Result kept{result, std::nullopt, std::nullopt};
    if (result.meterRecord != nullptr) {
        kept.meterRecord = *result.meterRecord;
        // The record is only lent for the call. The copy is kept beside the result and the pointer
        // cleared, so that nothing dangles; resultTexts() therefore describes results without
        // their records.
        kept.result.meterRecord = nullptr;
    }
    if (result.sentRecord != nullptr) {
        kept.sentRecord = *result.sentRecord;
        kept.result.sentRecord = nullptr;
    }
    results.push_back(std::move(kept));
}

Names RecordingNotifications::resultTexts() const
{
    Names texts;
    for (const Result& kept : results) {
        texts.push_back(DescribeLinkResult(kept.result));
    }
    return texts;
}

BTTimings WorkerTest::Fast()
{
    BTTimings timings;
    timings.keepAlive = 1h;
    timings.searchPause = 20ms;
    timings.pause = 20ms;
    timings.firstReply = 3s;
    timings.nextPart = 3s;
    return timings;
}

BTTimings WorkerTest::QuickTimeOuts()
{
    // Only the two waits for the meter differ from Fast(): 300 ms in place of 3 s.
    BTTimings timings = Fast();
    timings.firstReply = 300ms;
    timings.nextPart = 300ms;
    return timings;
}

void WorkerTest::TearDown()
{
    m_bt.reset(); // on the main thread, serving the worker's last notifications
}

void WorkerTest::Start(BTTimings timings)
{
    // Without this the new worker would be built while the old one still ran on the same stack,
    // since the assignment below destroys the old one last.
    m_bt.reset();
    m_bt = std::make_unique<BT>(m_notes, m_main, m_workerStack, timings);
    m_bt->Resume();
}

void WorkerTest::SearchAndConnect()
{
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    // The whole recording is compared, so it must be empty when the search is requested. A failed
    // ASSERT leaves this function only; callers that go on afterwards wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(m_notes.names(), kSearchAndConnect);
}

void WorkerTest::SearchReportsNoRadio()
{
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("ReportNoRadio"));
    EXPECT_EQ(m_notes.names(), (Names{"ShowSearching", "HideSearching", "ReportNoRadio"}));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

void WorkerTest::OpenFailureIsReported(ConnectFailure reason)
{
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("ReportConnectFailed"));
    // A surplus notification arriving late would show up in the exact comparison below.
    Settle();
    EXPECT_EQ(m_notes.names(), (Names{"ShowSearching", "HideSearching", "ShowConnecting",
                                      "HideConnecting", "ReportConnectFailed"}));
    // An empty optional equals no reason, so a missing report fails too; None stands in for it in
    // the message only.
    EXPECT_EQ(m_notes.connectFailure, reason)
        << ConnectFailureName(m_notes.connectFailure.value_or(ConnectFailure::None));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

void WorkerTest::ClosedMeterIsReportedLost(const std::function<void()>& closeMeter)
{
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    // Leaves the loss alone in the recording, to be compared with kLinkLost.
    m_notes.clear();
    closeMeter();
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    EXPECT_EQ(m_notes.names(), kLinkLost);
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

void WorkerTest::TravelTheRoad(BluetoothAddress meter, const std::function<SeenFrames()>& frames)
{
    const auto pings = [&] {
        // frames() returns a new vector on each call, so both iterators have to come from this one
        // copy.
        const SeenFrames seen = frames();
        return std::count_if(seen.begin(), seen.end(),
                             [](const SeenFrame& frame) { return frame.command == 0x14; });
    };

    ASSERT_NO_FATAL_FAILURE(SearchAndConnect());
    EXPECT_EQ(m_bt->deviceAddress(), meter);
    ASSERT_TRUE(m_notes.shown.has_value());
    EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(VirtualMeter::DefaultRecord()));

    // Set before the request, because CollectParameters copies it to the worker when that
    // notification runs.
    m_notes.collected = RoadRecord();
    m_bt->RequestSendParameters();
    // Both halves are needed: the link is still Connected before the worker takes up the request,
    // and the record is collected before it has been sent.
    ASSERT_TRUE(ServeUntil([&] {
        return m_notes.count("CollectParameters") == 1 && m_bt->linkState() == LinkState::Connected;
    }));

    m_bt->RequestUpload(std::make_unique<DataRecordList>(kRoadRecords));
    ASSERT_TRUE(ServeUntilNote("EndUploadProgress"));
    EXPECT_EQ(m_notes.count("StepUploadProgress"), kRoadRecords.size());
    // Pings count from the start of the road. With the one-hour keep-alive of Fast() this would
    // time out.
    ASSERT_TRUE(ServeUntil([&] { return pings() >= 2; }));

    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntil([&] {
        return m_notes.count("EnterDisconnectedView") == 1 && m_bt->linkState() == LinkState::Idle;
    }));
    EXPECT_EQ(m_notes.count("ReportLinkLost"), 0u);
    SeenFrames seen = frames();
    std::erase_if(seen, [](const SeenFrame& frame) {
        return frame.command == 0x14; // the keep-alive comes in between
    });
    // The lengths include the command byte: a data record is 43 characters with CR and LF, 45 in
    // all, which makes 46; the end-of-file record has 13, which makes 14.
    EXPECT_EQ(seen,
              (SeenFrames{{0x13, 1}, {0x12, 517}, {0x11, 46}, {0x11, 46}, {0x11, 14}, {0x19, 1}}));
}

void WorkerTest::SearchAndConnectAgainReadsTheWrittenRecord()
{
    // clear() leaves shown as it was, but SearchAndConnect() insists on a new ShowParameters, so
    // the record compared below is freshly read.
    m_notes.clear();
    ASSERT_NO_FATAL_FAILURE(SearchAndConnect());
    ASSERT_TRUE(m_notes.shown.has_value());
    EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(RoadRecord()));
}

void BTTest::Connect(BTTimings timings)
{
    Start(timings);
    ASSERT_NO_FATAL_FAILURE(SearchAndConnect());
    // Only now, as SearchAndConnect() needs the full recording for its own check.
    m_notes.clear();
    m_meter.ClearLog();
}

bool WorkerTest::ServeUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout)
{
    return m_main.ServeUntil(condition, timeout);
}

bool WorkerTest::ServeUntilNote(const std::string& name, std::size_t count,
                                std::chrono::milliseconds timeout)
{
    // Notes recorded since the last clear() count, even those from before this call. At least
    // count is enough, as several may run between two looks.
    return ServeUntil([&] { return m_notes.count(name) >= count; }, timeout);
}

bool WorkerTest::ServeUntilState(LinkState state, std::chrono::milliseconds timeout)
{
    // Looks at the present state only, so one held from before a request can satisfy it; wait for
    // a notification as well where that matters.
    return ServeUntil([&] { return m_bt->linkState() == state; }, timeout);
}

} // namespace mmp::test
