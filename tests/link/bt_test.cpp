// The worker's state machine and the timing of its requests, seen as the notifications the
// window gets and the frames the meter receives.

#include "tests/support/btfixture.h"
#include "tests/support/testnames.h"

namespace mmp::test {
namespace {

// One road from a search request to its end: how the virtual stack is set to misbehave, then what
// the window, the stack and the meter must have seen.
struct ConnectCase
{
    const char* name;
    // Searches that find nothing before one succeeds. The expected number of searches is one more,
    // so 2 missed gives 3.
    std::size_t missedSearches;
    std::size_t failedOpens;
    bool radio;
    Names notes;
    LinkState state;
    std::size_t searches;
    std::size_t opens;
    // Command bytes the meter receives. Empty when no link was opened, as there was nothing to
    // send them over.
    std::vector<std::uint8_t> commands;

    friend void PrintTo(const ConnectCase& row, std::ostream* out) { *out << row.name; }
};

class SearchAndConnectTest : public BTTest, public testing::WithParamInterface<ConnectCase>
{
};

// Makes a single request and then only serves notifications, so each further step, from search to
// open to first read, must come from the worker itself.
TEST_P(SearchAndConnectTest, OneRequestCarriesTheLinkAsFarAsItGoes)
{
    const ConnectCase& row = GetParam();
    // The stack is prepared before Start, so the worker meets these conditions from its first
    // search on.
    m_stack.MissSearches(row.missedSearches);
    m_stack.FailOpens(row.failedOpens);
    m_stack.setRadioPresent(row.radio);
    Start();
    m_bt->RequestSearch();
    // Waits for as many notes as expected, then settles, so that a surplus note arriving late
    // makes the exact comparison below fail.
    ASSERT_TRUE(ServeUntil([&] { return m_notes.names().size() >= row.notes.size(); }));
    Settle();
    EXPECT_EQ(m_notes.names(), row.notes);
    EXPECT_EQ(m_bt->linkState(), row.state);
    EXPECT_EQ(m_stack.searchCount(), row.searches);
    EXPECT_EQ(m_stack.openAttempts(), row.opens);
    EXPECT_EQ(m_stack.lastSearchedName(), "Velmor-DLMX20k");
    EXPECT_EQ(Commands(), row.commands);
    EXPECT_EQ(m_bt->radioFound(), row.radio);
    // Only a connected link has an address and a record to check. The record shown must be the
    // meter's own, and the first read must have been stored once.
    if (row.state == LinkState::Connected) {
        EXPECT_EQ(m_bt->deviceAddress(), VirtualStack::kDefaultAddress);
        ASSERT_TRUE(m_notes.shown.has_value());
        EXPECT_EQ(RecordHex(*m_notes.shown), RecordHex(m_meter.record()));
        EXPECT_EQ(m_bt->firstReadStore().size(), 1u);
    }
}

// The second row combines both kinds of retry: two missed searches give three searches, and one
// failed open gives two attempts. Without a radio one search is still counted, but no open is
// attempted.
INSTANTIATE_TEST_SUITE_P(
    Roads, SearchAndConnectTest,
    testing::Values(
        ConnectCase{
            "FoundAtOnce", 0, 0, true, kSearchAndConnect, LinkState::Connected, 1, 1, {0x13}},
        ConnectCase{"FoundOnThirdSearchOpenedOnSecondTry",
                    2,
                    1,
                    true,
                    kSearchAndConnect,
                    LinkState::Connected,
                    3,
                    2,
                    {0x13}},
        ConnectCase{"BothOpensFailWithTheirReason",
                    0,
                    2,
                    true,
                    {"ShowSearching", "HideSearching", "ShowConnecting", "HideConnecting",
                     "ReportConnectFailed"},
                    LinkState::Idle,
                    1,
                    2,
                    {}},
        ConnectCase{"NoRadio",
                    0,
                    0,
                    false,
                    {"ShowSearching", "HideSearching", "ReportNoRadio"},
                    LinkState::Idle,
                    1,
                    0,
                    {}}),
    RowName());

// A failed open tells the window why, after the "Wait" window has gone. A failure that a second
// try cannot mend is not tried again: a wrong PIN is never sent twice behind the operator's back.
// A paired meter found without an inquiry gets one try; when it does not answer, the search goes
// on with the inquiry, and only a paired meter that fails otherwise ends the attempt.
struct OpenFailureCase
{
    const char* name;
    ConnectFailure failure;
    // Failures lined up in the stack, not attempts expected. Rows that forbid a second try still
    // line up 2, so a wrong retry would fail as well and show up as a count of 2 opens instead of
    // 1.
    std::size_t failedOpens;
    // Whether the stack knows the meter as already paired, so that it can be found without an
    // inquiry.
    bool remembered;
    Names notes;
    std::size_t opens;
    std::vector<bool> searchesBegun; // rememberedFirst of each
    // Empty when the attempt ends connected, even if an open failed on the way.
    std::optional<ConnectFailure> reported;

    friend void PrintTo(const OpenFailureCase& row, std::ostream* out) { *out << row.name; }
};

class OpenFailureTest : public BTTest, public testing::WithParamInterface<OpenFailureCase>
{
};

// Reads the retry rule from two counts: opens show whether the same meter was tried again, and
// searchesBegun shows whether a new search with an inquiry followed.
TEST_P(OpenFailureTest, TellsWhyAndTriesAgainOnlyWhereItCanHelp)
{
    const OpenFailureCase& row = GetParam();
    m_stack.FailOpens(row.failedOpens, row.failure);
    m_stack.setRemembered(row.remembered);
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntil([&] { return m_notes.names().size() >= row.notes.size(); }));
    Settle();
    EXPECT_EQ(m_notes.names(), row.notes);
    EXPECT_EQ(m_stack.openAttempts(), row.opens);
    EXPECT_EQ(m_stack.searchesBegun(), row.searchesBegun);
    // Each search begun must also be ended, including the one given up when a paired meter stays
    // silent.
    EXPECT_EQ(m_stack.searchesEnded(), row.searchesBegun.size());
    EXPECT_EQ(m_notes.connectFailure, row.reported);
}

// The complete course of a failed attempt. HideConnecting comes before the report, so the message
// does not appear while the "Wait" window is still up.
const Names kFailedOpen = {"ShowSearching", "HideSearching", "ShowConnecting", "HideConnecting",
                           "ReportConnectFailed"};

// The first search asks for remembered meters in each row, so searchesBegun starts with true even
// when none is remembered. In the silent paired row the first open fails, a second search with
// false follows, and its open succeeds, which makes two opens and two searches.
INSTANTIATE_TEST_SUITE_P(Reasons, OpenFailureTest,
                         testing::Values(OpenFailureCase{"MeterNotAnsweringIsTriedTwice",
                                                         ConnectFailure::NotAnswering,
                                                         2,
                                                         false,
                                                         kFailedOpen,
                                                         2,
                                                         {true},
                                                         ConnectFailure::NotAnswering},
                                         OpenFailureCase{"WrongPinIsNotSentAgain",
                                                         ConnectFailure::PairingRefused,
                                                         2,
                                                         false,
                                                         kFailedOpen,
                                                         1,
                                                         {true},
                                                         ConnectFailure::PairingRefused},
                                         OpenFailureCase{"ProfileHeldElsewhereIsNotTriedAgain",
                                                         ConnectFailure::ProfileHeld,
                                                         2,
                                                         false,
                                                         kFailedOpen,
                                                         1,
                                                         {true},
                                                         ConnectFailure::ProfileHeld},
                                         OpenFailureCase{"SecondTryMendsABusyStack",
                                                         ConnectFailure::Busy,
                                                         1,
                                                         false,
                                                         kSearchAndConnect,
                                                         2,
                                                         {true},
                                                         std::nullopt},
                                         OpenFailureCase{"SilentPairedMeterLetsTheSearchGoOn",
                                                         ConnectFailure::NotAnswering,
                                                         1,
                                                         true,
                                                         Join({{"ShowSearching", "HideSearching",
                                                                "ShowConnecting", "HideConnecting"},
                                                               kSearchAndConnect}),
                                                         2,
                                                         {true, false},
                                                         std::nullopt},
                                         OpenFailureCase{"PairedMeterRefusingThePinEndsTheAttempt",
                                                         ConnectFailure::PairingRefused,
                                                         1,
                                                         true,
                                                         kFailedOpen,
                                                         1,
                                                         {true},
                                                         ConnectFailure::PairingRefused},
                                         OpenFailureCase{"PairedMeterAnsweringNeedsNoInquiry",
                                                         ConnectFailure::None,
                                                         0,
                                                         true,
                                                         kSearchAndConnect,
                                                         1,
                                                         {true},
                                                         std::nullopt}),
                         RowName());

// Any request while searching ends the search at the next pause, in Idle; nothing else follows
// from that wake, whichever request it was.
class RequestWhileSearchingTest
    : public BTTest,
      public testing::WithParamInterface<std::pair<const char*, void (BT::*)()>>
{
};

// Puts the worker in the middle of a running search, makes one request of the row's kind and
// checks that the search ends without that request being carried out.
TEST_P(RequestWhileSearchingTest, EndsTheSearchAtTheNextPause)
{
    // With the meter out of range the search finds nothing and goes on, so only the request can
    // end it.
    m_stack.setMeterInRange(false);
    Start();
    m_bt->RequestSearch();
    // The second search shows that the worker has passed one pause and is repeating, so the
    // request does not arrive before the search has begun.
    ASSERT_TRUE(ServeUntil([&] { return m_stack.searchCount() >= 2; }));
    (m_bt.get()->*GetParam().second)();
    ASSERT_TRUE(ServeUntilNote("HideSearching"));
    // Taken once the search has ended; the same count after settling shows that no further search
    // was started, not even by RequestSearch.
    const std::size_t searches = m_stack.searchCount();
    Settle();
    EXPECT_EQ(m_notes.names(), (Names{"ShowSearching", "HideSearching"}));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
    EXPECT_EQ(m_stack.searchCount(), searches);
}

// The parameter type holds members without arguments, so RequestUpload, which takes a list, does
// not fit here.
INSTANTIATE_TEST_SUITE_P(Requests, RequestWhileSearchingTest,
                         testing::Values(std::pair{"CancelSearch", &BT::CancelSearch},
                                         std::pair{"RequestSearch", &BT::RequestSearch},
                                         std::pair{"RequestDisconnect", &BT::RequestDisconnect},
                                         std::pair{"RequestRevert", &BT::RequestRevert},
                                         std::pair{"RequestSendParameters",
                                                   &BT::RequestSendParameters}),
                         RowName());

// Revert and upload belong to a connected link: while Idle the worker wakes, finds nothing to
// do and stays there. "Search and connect" afterwards does what it always does, and the list
// handed over before is never sent.
class RequestWhileIdleTest
    : public BTTest,
      public testing::WithParamInterface<std::pair<const char*, std::function<void(BT&)>>>
{
};

// First checks that the request has no effect while Idle, then that it leaves nothing behind which
// a later connection would carry out.
TEST_P(RequestWhileIdleTest, IsIgnored)
{
    Start();
    GetParam().second(*m_bt);
    Settle();
    EXPECT_EQ(m_notes.names(), Names{});
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
    EXPECT_EQ(m_stack.searchCount(), 0u);
    EXPECT_EQ(m_stack.openAttempts(), 0u);

    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    // Gives a request left over from before the connection time to show itself. The meter must
    // have received only 0x13, so neither a revert nor an upload record followed.
    Settle();
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{0x13});
}

// The rows use std::function because an upload needs an argument. The lambda builds a new list for
// each call, since the list is handed over with its unique_ptr.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestWhileIdleTest,
    testing::Values(std::pair{"RequestRevert", std::function<void(BT&)>(&BT::RequestRevert)},
                    std::pair{"RequestUpload", std::function<void(BT&)>([](BT& bt) {
                                  bt.RequestUpload(std::make_unique<DataRecordList>(
                                      std::vector<std::string>{":00", ":01"}));
                              })}),
    RowName());

// Checks both orders: a search followed by a disconnect does nothing, and a disconnect followed by
// a search connects.
TEST_F(BTTest, TwoRequestsBeforeTheWorkerWakesOnlyTheLaterCounts)
{
    // Built here rather than through Start, so that both requests are made before Resume lets the
    // worker run.
    m_bt = std::make_unique<BT>(m_notes, m_main, m_stack, Fast());
    m_bt->RequestSearch();
    m_bt->RequestDisconnect(); // does not fit Idle
    m_bt->Resume();
    Settle();
    EXPECT_EQ(m_notes.names(), Names{});
    EXPECT_EQ(m_stack.searchCount(), 0u);

    // The worker is already running now, so it may wake between these two calls or after both. The
    // result is the same, because a disconnect has no effect while Idle and the search comes last.
    m_bt->RequestDisconnect();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    Settle();
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
}

// The two outcomes an open can have once the cancel has come too late to stop the search.
struct LateCancelCase
{
    const char* name;
    // Zero lets the first open succeed; 2 uses up both tries and takes the worker back to Idle.
    std::size_t failedOpens;
    Names notes;
    std::size_t searches;

    friend void PrintTo(const LateCancelCase& row, std::ostream* out) { *out << row.name; }
};

class LateCancelTest : public BTTest, public testing::WithParamInterface<LateCancelCase>
{
};

// "Cancel" clicked after the meter was found: the request stays at 1 and the late wake finds
// the link opened and read, or finds Idle after two failed opens and searches again.
TEST_P(LateCancelTest, CancelAfterTheMeterWasFoundLeavesTheSearchRequest)
{
    const LateCancelCase& row = GetParam();
    // The row that searches again gets HideSearching twice. The flag limits the cancel to the
    // first one, so that the second search runs undisturbed.
    bool cancelled = false;
    // HideSearching marks the moment when the meter has been found but the outcome of the open is
    // still to come, which is when a late click on "Cancel" would arrive.
    m_notes.onNote = [&](const std::string& name) {
        if (name == "HideSearching" && !cancelled) {
            cancelled = true;
            m_bt->CancelSearch();
        }
    };
    m_stack.FailOpens(row.failedOpens);
    Start();
    m_bt->RequestSearch();
    // Both rows end connected, the second by way of a second search that nobody asked for again.
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    Settle();
    EXPECT_EQ(m_notes.names(), row.notes);
    EXPECT_EQ(m_stack.searchCount(), row.searches);
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x13}));
}

// In the second row the notes of a failed attempt are followed by those of a complete successful
// one, and the search count rises from 1 to 2.
INSTANTIATE_TEST_SUITE_P(
    Opens, LateCancelTest,
    testing::Values(LateCancelCase{"OpenedNothingMoreHappens", 0, kSearchAndConnect, 1},
                    LateCancelCase{"BothOpensFailedSearchesAgain", 2,
                                   Join({{"ShowSearching", "HideSearching", "ShowConnecting",
                                          "HideConnecting", "ReportConnectFailed"},
                                         kSearchAndConnect}),
                                   2}),
    RowName());

// A request during an upload is looked at after the upload, against the state it left:
// "Search and connect" does nothing after a good upload and starts a search after a failed one.
class RequestDuringUploadTest : public BTTest, public testing::WithParamInterface<bool>
{
};

// Makes the same request in the middle of an upload and lets the upload's result decide what
// becomes of it. The parameter tells whether the upload is to fail.
TEST_P(RequestDuringUploadTest, IsLookedAtAgainstTheStateTheUploadLeft)
{
    const bool uploadFails = GetParam();
    Connect();
    if (uploadFails) {
        // The scripted answers are used in order: the first record is accepted and the second
        // refused, so the upload gets one step forward before it fails.
        m_meter.Script(CmdUploadRecord, MeterFault::Proper());
        m_meter.Script(CmdUploadRecord, MeterFault::Refuse());
    }
    m_notes.onNote = [&](const std::string& name) {
        // Limits the request to the first step, when records are still to be sent; the later steps
        // of a good upload would otherwise repeat it.
        if (name == "StepUploadProgress" && m_notes.count(name) == 1) {
            m_bt->RequestSearch();
        }
    };
    m_bt->RequestUpload(
        std::make_unique<DataRecordList>(std::vector<std::string>{":00", ":01", ":02"}));
    ASSERT_TRUE(ServeUntilNote("EndUploadProgress"));
    if (uploadFails) {
        m_stack.setMeterInRange(false); // the new search runs on until the test ends
        ASSERT_TRUE(ServeUntilNote("ShowSearching"));
        // One exchange and one step for the accepted record, then an exchange without a step for
        // the refused one. The progress ends before the lost link is reported, and the new search
        // comes last.
        EXPECT_EQ(m_notes.names(), Join({{"BeginUploadProgress"},
                                         Exchanges(1),
                                         {"StepUploadProgress"},
                                         Exchanges(1),
                                         {"EndUploadProgress"},
                                         kLinkLost,
                                         {"ShowSearching"}}));
    } else {
        // Nothing is expected after the upload, so there is no note to wait for; settling gives an
        // unwanted search time to appear.
        Settle();
        EXPECT_EQ(m_notes.names(), Join({{"BeginUploadProgress"},
                                         Exchanges(1),
                                         {"StepUploadProgress"},
                                         Exchanges(1),
                                         {"StepUploadProgress"},
                                         Exchanges(1),
                                         {"StepUploadProgress", "EndUploadProgress"}}));
        EXPECT_EQ(m_bt->linkState(), LinkState::Connected);
        // The one search is that of Connect; the request made during the upload added none.
        EXPECT_EQ(m_stack.searchCount(), 1u);
    }
}

// A bool has no name of its own, so the test names are made from its value.
INSTANTIATE_TEST_SUITE_P(Uploads, RequestDuringUploadTest, testing::Values(false, true),
                         [](const auto& row) { return row.param ? "Failed" : "Succeeded"; });

// A request that does not fit leaves the earlier one standing, and the wake applies that one
// if it fits: after a lost link the first search's request starts a new search.
TEST_F(BTTest, SendParametersWhileIdleAppliesTheEarlierRequest)
{
    // The short keep-alive makes the worker ping soon after connecting. The meter answers that
    // ping by closing the link, which brings the worker to Idle with the first search request
    // still standing.
    BTTimings timings = Fast();
    timings.keepAlive = 50ms;
    Connect(timings);
    m_meter.Script(CmdPing, MeterFault::Close());
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost"));
    // Drops the notes of the lost link, so the comparison below covers only what the new request
    // set off.
    m_notes.clear();
    m_bt->RequestSendParameters();
    ASSERT_TRUE(ServeUntilNote("ShowParameters"));
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    // The parameters are never collected from the window: the request to send them served only to
    // wake the worker.
    EXPECT_EQ(m_notes.count("CollectParameters"), 0u);
}

// The worker wakes a second time with the upload request still standing, but the list was used up
// by the first upload, so no record goes out again.
TEST_F(BTTest, StaleUploadRequestSendsNothing)
{
    Connect();
    m_bt->RequestUpload(std::make_unique<DataRecordList>(std::vector<std::string>{":00"}));
    ASSERT_TRUE(ServeUntilNote("EndUploadProgress"));
    // Notes and frame log are both emptied after the upload, so anything found in them later comes
    // from the second wake.
    m_notes.clear();
    m_meter.ClearLog();
    m_bt->CancelSearch(); // not searching: the upload request stands and the worker wakes
    Settle();
    EXPECT_EQ(m_notes.names(), Names{});
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{});
    EXPECT_EQ(m_bt->linkState(), LinkState::Connected);
}

// A disconnect that was asked for sends 0x19 and switches the view, but must not report a lost
// link.
TEST_F(BTTest, DisconnectSendsTheCommandAndClosesWithoutAMessage)
{
    Connect();
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    Settle();
    EXPECT_EQ(m_notes.names(), (Names{"LampOff", "EnterDisconnectedView"}));
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{0x19});
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

// Splits the end of a connection into its two halves: Shutdown sends the command and waits, and
// destroying the object closes the link.
TEST_F(BTTest, ShutdownWhileConnectedSendsDisconnectPausesThenClosesOnTheMainThread)
{
    BTTimings timings = Fast();
    // Longer than the pause of the fast timings, so that the time measured around Shutdown shows
    // whether the pause was kept.
    timings.pause = 300ms;
    Connect(timings);
    const auto start = Clock::now();
    m_bt->Shutdown();
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{0x19});
    // No note yet: the lamp goes off only with the reset below, which also releases the Bluetooth
    // library.
    EXPECT_EQ(m_notes.names(), Names{});
    m_bt.reset();
    EXPECT_EQ(m_notes.names(), Names{"LampOff"});
    EXPECT_FALSE(m_stack.BluetoothBound());
}

// Here the object is destroyed without a call to Shutdown, so the destructor has to end the
// waiting worker by itself.
TEST_F(BTTest, ShutdownWhileIdleEndsAtOnceWithoutACommand)
{
    Start();
    EXPECT_TRUE(m_stack.BluetoothBound());
    // Gives the worker time to reach its wait, so that the test measures how fast it is woken and
    // not how fast it starts.
    Settle(50ms);
    const auto start = Clock::now();
    m_bt.reset();
    EXPECT_LT(Clock::now() - start, 5s); // well before the keep-alive would end the wait
    EXPECT_EQ(m_notes.names(), Names{});
    EXPECT_EQ(m_stack.openAttempts(), 0u);
    EXPECT_FALSE(m_stack.BluetoothBound());
}

// Shutdown must not wait for a meter that never appears. The notes are checked straight after it
// returns, without serving any more, so HideSearching must have been delivered by then.
TEST_F(BTTest, ShutdownWhileSearchingEndsAtTheNextPause)
{
    m_stack.setMeterInRange(false);
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntil([&] { return m_stack.searchCount() >= 2; }));
    m_bt->Shutdown();
    EXPECT_EQ(m_notes.names(), (Names{"ShowSearching", "HideSearching"}));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
}

// An upload that has begun is not cut short by a shutdown: all six records reach the meter and all
// six steps reach the window before Shutdown returns.
TEST_F(BTTest, ShutdownDuringAnUploadLetsItFinishWithAllItsNotifications)
{
    Connect();
    // Each of the six answers is held back by 20 ms, so about 100 ms of the upload are still ahead
    // when the first step is seen and Shutdown is called.
    m_meter.Script(CmdUploadRecord, MeterFault::Delay(20ms), 6);
    m_bt->RequestUpload(std::make_unique<DataRecordList>(
        std::vector<std::string>{":00", ":01", ":02", ":03", ":04", ":05"}));
    ASSERT_TRUE(ServeUntilNote("StepUploadProgress"));
    m_bt->Shutdown();
    EXPECT_EQ(m_notes.count("StepUploadProgress"), 6u);
    // No serving follows Shutdown, so the last note must have been delivered while it was waiting.
    EXPECT_EQ(m_notes.names().back(), "EndUploadProgress");
    EXPECT_EQ(m_meter.uploadedRecords().size(), 6u);
    // The disconnect command comes after the last record, not between two of them.
    EXPECT_EQ(Commands().back(), 0x19);
}

// Both calls are made without serving in between, so the revert and the end may be waiting
// together when the worker wakes. The order of the commands, 0x14 before 0x19, shows that the
// revert is completed before the link is given up, and its ShowParameters still reaches the
// window.
TEST_F(BTTest, RequestSignalledWithTerminateIsServedFirst)
{
    Connect();
    m_bt->RequestRevert();
    m_bt->Shutdown();
    EXPECT_EQ(m_notes.names(), Names{"ShowParameters"});
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{0x14, 0x19}));
}

} // namespace
} // namespace mmp::test
