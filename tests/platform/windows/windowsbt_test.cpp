// The worker with the Windows stack, end to end: a fake PC with a radio that sees the meter, and
// a virtual meter at the far end of the stack's RFCOMM socket (a real loopback socket). Last,
// the real stack of the PC the tests run on: under Wine, a PC without Bluetooth.

#include "link/bt.h"
#include "tests/platform/windows/loopbackmeter.h"
#include "tests/support/btfixture.h"
#include "tests/support/testnames.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <ws2bth.h>

namespace mmp::test {
namespace {

class WindowsBTTest : protected LoopbackMeter, public WorkerTest
{
protected:
    WindowsBTTest() : WorkerTest(m_stack)
    {
        m_pc.radios = {FakeRadio{{{L"Phone", 0x0002}, {L"Velmor-DLMX20k", kMeter}}}};
    }
    ~WindowsBTTest() override
    {
        m_bt.reset(); // closes the link and releases bthprops.cpl before the PC goes
    }

    void Start(std::chrono::milliseconds keepAlive = 1h)
    {
        BTTimings timings = Fast();
        timings.keepAlive = keepAlive;
        WorkerTest::Start(timings);
    }
    SeenFrames meterFrames() const
    {
        SeenFrames frames;
        for (const MeterFrame& frame : m_meter.frames()) {
            frames.push_back({frame.command, frame.bytes.size()});
        }
        return frames;
    }
    std::size_t CallCount(const std::string& call) const
    {
        const auto calls = m_pc.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

TEST_F(WindowsBTTest, SearchConnectReadWriteUploadPingDisconnectAndConnectAgain)
{
    Start(300ms);
    EXPECT_EQ(CallCount("LoadLibraryExW bthprops.cpl LOAD_LIBRARY_SEARCH_SYSTEM32"), 1u);
    ASSERT_NO_FATAL_FAILURE(TravelTheRoad(BluetoothAddress(kMeter), [&] { return meterFrames(); }));
    EXPECT_EQ(m_meter.uploadedRecords().size(), 3u);
    EXPECT_EQ(m_pc.wsaStarts(), 1);
    EXPECT_EQ(m_pc.wsaCleanups(), 1) << "the closed link ended its start of Windows Sockets";
    EXPECT_EQ(m_pc.openHandles(), 0);

    ASSERT_NO_FATAL_FAILURE(SearchAndConnectAgainReadsTheWrittenRecord());
    EXPECT_EQ(m_pc.wsaStarts(), 2);

    m_bt.reset();
    EXPECT_EQ(m_pc.wsaCleanups(), 2) << "destruction closed the open link";
    EXPECT_EQ(m_pc.calls().back(), "FreeLibrary");
    EXPECT_EQ(CallCount("closesocket"), 2u);
}

TEST_F(WindowsBTTest, ConnectFailingOnceConnectsOnTheSecondAttempt)
{
    m_pc.connectFailures = 1;
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    EXPECT_EQ(CallCount("connect"), 2u);
    EXPECT_EQ(m_pc.wsaStarts() - m_pc.wsaCleanups(), 1) << "only the open link holds a start";
}

TEST_F(WindowsBTTest, ConnectFailingTwiceIsReportedAndEndsInIdle)
{
    m_pc.connectFailures = 2;
    Start();
    ASSERT_NO_FATAL_FAILURE(OpenFailureIsReported(ConnectFailure::NotAnswering));
    EXPECT_EQ(m_pc.wsaStarts(), 2);
    EXPECT_EQ(m_pc.wsaCleanups(), 2);
    EXPECT_TRUE(m_meter.commands().empty());
}

TEST_F(WindowsBTTest, MeterClosingItsEndIsReportedLost)
{
    Start(300ms);
    ASSERT_NO_FATAL_FAILURE(
        ClosedMeterIsReportedLost([this] { m_meter.Script(CmdPing, MeterFault::Close()); }));
    EXPECT_EQ(m_pc.wsaStarts(), m_pc.wsaCleanups());
}

// A paired meter of the name is connected to at once: no inquiry is waited for.
TEST_F(WindowsBTTest, PairedMeterIsConnectedWithoutAnInquiry)
{
    m_pc.radios = {FakeRadio{{{L"Phone", 0x0002}, {L"Velmor-DLMX20k", kMeter, false, true}}}};
    Start();
    ASSERT_NO_FATAL_FAILURE(SearchAndConnect());
    const auto searches = m_pc.deviceSearches();
    EXPECT_TRUE(std::none_of(searches.begin(), searches.end(),
                             [](const auto& params) { return params.fIssueInquiry != 0; }));
}

// The paired meter is switched off while another is on the bench: after its one try the search
// goes on, and finds the other.
TEST_F(WindowsBTTest, PairedMeterThatIsOffLetsTheSearchGoOn)
{
    constexpr std::uint64_t kOffMeter = 0x001A7DDA7115;
    m_pc.radios = {FakeRadio{
        {{L"Velmor-DLMX20k", kOffMeter, false, true, false}, {L"Velmor-DLMX20k", kMeter}}}};
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    EXPECT_EQ(m_bt->deviceAddress(), BluetoothAddress(kMeter));
    EXPECT_EQ(m_notes.names(),
              Join({{"ShowSearching", "HideSearching", "ShowConnecting", "HideConnecting"},
                    kSearchAndConnect}));
    // One try of the paired meter, one of the meter that answers.
    const auto connects = m_pc.connectAddresses();
    ASSERT_EQ(connects.size(), 2u);
    const auto meterOf = [](const std::string& bytes) {
        SOCKADDR_BTH address{};
        std::memcpy(&address, bytes.data(), std::min(sizeof address, bytes.size()));
        return address.btAddr;
    };
    EXPECT_EQ(meterOf(connects[0]), kOffMeter);
    EXPECT_EQ(meterOf(connects[1]), kMeter);
}

// The link's time-outs at their defaults, on Windows Sockets: the first part of a reply has
// 5 s + 500 us to begin, each later part 15 s + 500 us, each handed to select as it is. The one
// test here that waits them out (about 20 s).
TEST_F(WindowsBTTest, ReplyThatStopsFailsAfterTheDefaultTimeOutForLaterParts)
{
    EXPECT_EQ(BTTimings{}.firstReply, 5'000'500us);
    EXPECT_EQ(BTTimings{}.nextPart, 15'000'500us);
    m_meter.Script(CmdReadParameters, MeterFault::Partial(100));
    BTTimings defaults;
    defaults.keepAlive = 1h;
    WorkerTest::Start(defaults);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("ReportLinkLost", 1, 60s));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        m_notes.timeOf("LampIdle", 1) - m_notes.timeOf("LampBusy"));
    EXPECT_GE(took, 15'000'500us);
    EXPECT_LT(took, 20s) << "not the first part's time-out added to it";
    // The waits as select got them: each the time left of its time-out, set as the part before
    // arrived, so a few microseconds short at most.
    const auto waits = m_pc.selectTimeouts();
    ASSERT_EQ(waits.size(), 2u);
    const auto microseconds = [](const FakeWindows::Timeout& t) {
        return t.seconds * 1'000'000LL + t.microseconds;
    };
    EXPECT_EQ(waits[0].seconds, 5);
    EXPECT_LE(microseconds(waits[0]), 5'000'500);
    EXPECT_GT(microseconds(waits[0]), 4'900'000);
    EXPECT_EQ(waits[1].seconds, 15);
    EXPECT_LE(microseconds(waits[1]), 15'000'500);
    EXPECT_GT(microseconds(waits[1]), 14'900'000);
}

struct NoRadioCase
{
    std::string name;
    bool library;
    std::string missing;

    friend void PrintTo(const NoRadioCase& row, std::ostream* out) { *out << row.name; }
};

class WindowsBTNoRadio : public WindowsBTTest, public testing::WithParamInterface<NoRadioCase>
{
};

TEST_P(WindowsBTNoRadio, SearchReportsNoRadio)
{
    m_pc.libraryPresent = GetParam().library;
    m_pc.missingEntryPoint = GetParam().missing;
    if (GetParam().library && GetParam().missing.empty()) {
        m_pc.radios.clear();
    }
    Start();
    SearchReportsNoRadio();
}

INSTANTIATE_TEST_SUITE_P(Search, WindowsBTNoRadio,
                         testing::Values(NoRadioCase{"NoBthpropsCpl", false, ""},
                                         NoRadioCase{"EntryPointMissing", true,
                                                     "BluetoothFindNextDevice"},
                                         NoRadioCase{"NoRadio", true, ""}),
                         RowName());

// The stack as it ships, on the PC at hand. Wine has no Bluetooth: its BluetoothFindFirstRadio
// answers ERROR_CALL_NOT_IMPLEMENTED, and an AF_BTH socket WSAEPROTONOSUPPORT.
class WindowsRealStackTest : public WorkerTest
{
protected:
    WindowsRealStackTest() : WorkerTest(m_stack) {}

    WindowsStack m_stack;
};

// The tests' program has a bthprops.cpl of its own beside it, which the search of a bare name
// would load first (Wine does, as Windows does).
TEST_F(WindowsRealStackTest, BthpropsCplComesFromTheSystemFolderNotTheProgramsOwn)
{
    wchar_t program[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    const std::filesystem::path planted =
        std::filesystem::path(program).parent_path() / L"bthprops.cpl";
    ASSERT_TRUE(std::filesystem::exists(planted))
        << "the planted library is built beside the tests";
    m_stack.BindBluetoothFunctions();
    ASSERT_FALSE(m_stack.LibraryPath().empty()) << "bthprops.cpl loads from the system folder";
    EXPECT_NE(m_stack.LibraryPath(), planted);
    EXPECT_TRUE(m_stack.LibraryInSystemFolder()) << m_stack.LibraryPath().string();
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"bthprops.cpl"), "PlantedBthprops"), nullptr);
}

TEST_F(WindowsRealStackTest, PcWithoutBluetoothReportsNoRadio)
{
    m_stack.BindBluetoothFunctions();
    const DeviceSearch search = m_stack.FindDevice(DeviceName);
    if (search.radioFound) {
        GTEST_SKIP() << "this PC has a Bluetooth radio";
    }
    EXPECT_FALSE(search.found);
    EXPECT_EQ(m_stack.OpenStream(BluetoothAddress(kMeter)), nullptr);

    Start();
    SearchReportsNoRadio();
}

} // namespace
} // namespace mmp::test
