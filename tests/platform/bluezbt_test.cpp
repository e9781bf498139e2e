// The worker with the BlueZ stack, end to end: the fake BlueZ on a private bus hands the
// connection over as BlueZ does, and mmp-virtual-meter serves the far end.

#include "link/bt.h"
#include "platform/bluez/bluezlog.h"
#include "platform/bluez/bluezstack.h"
#include "sim/virtualmeter.h"
#include "stream/linklog.h"
#include "tests/support/btfixture.h"
#include "tests/support/fakebluez.h"
#include "tests/support/testnames.h"

#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <mutex>

namespace mmp::test {
namespace {

const QString kMeterAddress = QStringLiteral("00:1A:7D:DA:71:13");
constexpr BluetoothAddress kMeterAddressValue{0x001A7DDA7113};
const QString kMeterNode = QStringLiteral("dev_00_1A_7D_DA_71_13");

class BluezBTTest : public WorkerTest
{
protected:
    BluezBTTest() : WorkerTest(m_stack)
    {
        m_device = m_bluez.addMeter();
        // Each connection is a meter program of its own: the state file carries the record
        // over to the next one, as a real meter keeps it.
        m_bluez.setMeterCommand({QStringLiteral("--log"), meterLogPath(), QStringLiteral("--state"),
                                 m_dir.filePath(QStringLiteral("meter.state"))});
    }

    ~BluezBTTest() override
    {
        m_bt.reset(); // before the stack and the bus: it closes the link and unbinds
    }

    void Start(std::chrono::milliseconds keepAlive = 1h)
    {
        ASSERT_TRUE(m_bluez.running());
        BTTimings timings = Fast();
        timings.keepAlive = keepAlive;
        WorkerTest::Start(timings);
    }

    QString meterLogPath() const { return m_dir.filePath(QStringLiteral("meter.log")); }
    // One line per frame the meters received: command byte in hex, frame length.
    QStringList meterLog() const
    {
        QFile file(meterLogPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    SeenFrames meterFrames() const
    {
        SeenFrames frames;
        for (const QString& line : meterLog()) {
            const QStringList fields = line.split(QLatin1Char(' '));
            frames.push_back({static_cast<std::uint8_t>(fields.value(0).toUInt(nullptr, 16)),
                              static_cast<std::size_t>(fields.value(1).toULongLong())});
        }
        return frames;
    }
    qsizetype eventCount(const QString& event) { return m_bluez.events().count(event); }

    QTemporaryDir m_dir;
    FakeBluez m_bluez;
    QString m_device;
    static constexpr auto kMainThreadCall = 300ms;
    BluezStack m_stack{BluezTimings{50ms, 30s, kMainThreadCall}};
};

TEST_F(BluezBTTest, SearchConnectReadWriteUploadPingDisconnectAndConnectAgain)
{
    Start(300ms);
    ASSERT_NO_FATAL_FAILURE(TravelTheRoad(kMeterAddressValue, [&] { return meterFrames(); }));
    EXPECT_EQ(eventCount(QStringLiteral("DisconnectProfile ") + kMeterNode +
                         QStringLiteral(" 00001101-0000-1000-8000-00805f9b34fb")),
              1);

    ASSERT_NO_FATAL_FAILURE(SearchAndConnectAgainReadsTheWrittenRecord());
    EXPECT_EQ(eventCount(QStringLiteral("NewConnection ") + kMeterNode), 2);
    EXPECT_EQ(meterLog().count(QStringLiteral("13 1")), 2);
}

// bluetoothd restarted while the link was open: the link lives on, and after it the next
// "Search and connect" connects and reads again.
TEST_F(BluezBTTest, SearchAndConnectAgainAfterBluezRestarted)
{
    Start(300ms);
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    m_bluez.restart();
    const auto pings = meterLog().count(QStringLiteral("14 1"));
    ASSERT_TRUE(ServeUntil([&] { return meterLog().count(QStringLiteral("14 1")) >= pings + 2; }));
    EXPECT_EQ(m_notes.count("ReportLinkLost"), 0u);

    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntil([&] {
        return m_notes.count("EnterDisconnectedView") == 1 && m_bt->linkState() == LinkState::Idle;
    }));
    m_notes.clear();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("HideConnecting"));
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    EXPECT_EQ(m_notes.names(), kSearchAndConnect);
    EXPECT_EQ(meterLog().count(QStringLiteral("13 1")), 2);
}

TEST_F(BluezBTTest, MeterClosingItsEndIsReportedLost)
{
    Start(300ms);
    ClosedMeterIsReportedLost([this] { m_bluez.closeMeter(m_device); });
}

TEST_F(BluezBTTest, ConnectProfileFailingTwiceIsReported)
{
    m_bluez.setConnectFailures(2, QStringLiteral("NotSupported"));
    Start();
    ASSERT_NO_FATAL_FAILURE(OpenFailureIsReported(ConnectFailure::Unknown));
    EXPECT_EQ(eventCount(QStringLiteral("ConnectProfile ") + kMeterNode +
                         QStringLiteral(" 00001101-0000-1000-8000-00805f9b34fb")),
              2);
    EXPECT_TRUE(meterLog().isEmpty());
}

// Another program disconnects the profile: BlueZ closes only its own copy of the socket, and
// the worker learns of it at its next exchange.
TEST_F(BluezBTTest, AnotherProgramDisconnectingTheProfileIsReportedLost)
{
    Start(300ms);
    ClosedMeterIsReportedLost([this] { m_bluez.disconnectProfile(m_device); });
    EXPECT_EQ(eventCount(QStringLiteral("RequestDisconnection ") + kMeterNode), 1);
}

// systemctl stop bluetooth: the radios go off with the link, then BlueZ leaves the bus.
TEST_F(BluezBTTest, CleanStopOfBluezLosesTheLinkAndLeavesNoRadio)
{
    Start(300ms);
    ClosedMeterIsReportedLost([this] { m_bluez.stopCleanly(); });
    m_notes.clear();
    SearchReportsNoRadio();
}

// A paired meter of the name is connected to at once: no inquiry is waited for.
TEST_F(BluezBTTest, RememberedMeterIsConnectedWithoutAnInquiry)
{
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    Start();
    ASSERT_NO_FATAL_FAILURE(SearchAndConnect());
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("Discovery ")), QStringList{});
    EXPECT_EQ(eventCount(QStringLiteral("Pair ") + kMeterNode), 0);
}

// The paired meter is switched off while another is on the bench: after its one try the search
// goes on, and finds the other.
TEST_F(BluezBTTest, RememberedMeterThatIsOffLetsTheSearchGoOn)
{
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    m_bluez.setMeterOff(m_device, true);
    m_bluez.setPageTimeout(0.2);
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                             QString::fromUtf8(DeviceName));
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    EXPECT_EQ(m_bt->deviceAddress(), BluetoothAddress(0xAABBCCDDEEFFu));
    EXPECT_EQ(m_notes.names(),
              Join({{"ShowSearching", "HideSearching", "ShowConnecting", "HideConnecting"},
                    kSearchAndConnect}));
    EXPECT_EQ(eventCount(QStringLiteral("ConnectProfile ") + kMeterNode +
                         QStringLiteral(" 00001101-0000-1000-8000-00805f9b34fb")),
              1);
}

// A wrong PIN is said, and never sent to the meter again behind the operator's back.
TEST_F(BluezBTTest, WrongPinIsReportedAndNotTriedAgain)
{
    class WrongPin : public PinQuestion
    {
    public:
        std::optional<std::string> AskPin(const std::string&, BluetoothAddress) override
        {
            return "1111";
        }
    } wrongPin;
    m_bluez.setPin(m_device, QStringLiteral("0000"));
    m_stack.SetPinQuestion(&wrongPin);
    Start();
    ASSERT_NO_FATAL_FAILURE(OpenFailureIsReported(ConnectFailure::PairingRefused));
    EXPECT_EQ(eventCount(QStringLiteral("Pair ") + kMeterNode), 1);
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("ConnectProfile ")), QStringList{});
}

// Closing the window while connected to a BlueZ that no longer answers: the link is closed,
// the profile and the agent unregistered on the main thread, each call within its bound.
TEST_F(BluezBTTest, ClosingWhileBluezHangsTakesNoLongerThanTheBounds)
{
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    m_bluez.hang();
    const auto start = std::chrono::steady_clock::now();
    // Shutdown, CmdDisconnect, then DisconnectProfile and UnregisterProfile as the link
    // closes, and UnregisterAgent
    m_bt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * kMainThreadCall + 4s);
    EXPECT_EQ(m_notes.names().back(), "LampOff");
    m_bluez.resume();
}

// The search over a radio without the meter at first: short rounds, discovery kept on.
class BluezBTSearch : public WorkerTest
{
protected:
    static constexpr auto kInquiry = 200ms;

    BluezBTSearch() : WorkerTest(m_stack) { m_bluez.addAdapter(QStringLiteral("hci0")); }

    QStringList discoveryEvents()
    {
        return m_bluez.events().filter(QStringLiteral("Discovery hci0"));
    }

    FakeBluez m_bluez;
    BluezStack m_stack{BluezTimings{kInquiry, 30s}};
};

// A radio that refuses discovery (here NotReady) still costs each round its inquiry time: the
// rounds follow each other at the inquiry's pace, not at the pause's.
TEST_F(BluezBTSearch, RefusedDiscoveryStillTakesTheInquiryTime)
{
    m_bluez.failDiscovery(QStringLiteral("hci0"));
    constexpr auto kWindow = 1s;
    Start();
    m_bt->RequestSearch();
    m_main.ServeFor(kWindow);
    m_bt->CancelSearch();
    ASSERT_TRUE(ServeUntilNote("HideSearching"));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
    // At most one round per inquiry in the window, plus the one under way when it ended.
    const auto starts = m_bluez.events().filter(QStringLiteral("StartDiscovery hci0")).size();
    EXPECT_GE(starts, 1);
    EXPECT_LE(starts, kWindow / kInquiry + 1);
}

// The kernel refuses to start discovery (busy), and BlueZ says InProgress as it does for a
// discovery of our own: the search asks again every round, says so after the third refusal in a
// row, and finds the meter once the radio searches.
TEST_F(BluezBTSearch, DiscoveryTheKernelRefusedIsAskedForEveryRoundAndSaid)
{
    m_bluez.refuseDiscovery(QStringLiteral("hci0"), 3);
    m_bluez.setDiscoveryTimings(0.1, 0.1, 30);
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), QStringLiteral("00:1A:7D:DA:71:13"),
                             QString::fromUtf8(DeviceName));
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilNote("HideSearching"));
    EXPECT_EQ(m_notes.names(), (Names{"ShowSearching", "ReportDiscoveryRefused", "HideSearching"}));
    EXPECT_EQ(m_bluez.events().filter(QStringLiteral("StartDiscovery hci0")).size(), 4);
    EXPECT_EQ(m_bt->deviceAddress(), BluetoothAddress(0x001A7DDA7113));
    m_bt->RequestDisconnect();
}

// Discovery runs from the search's first round until it is cancelled, across the rounds.
TEST_F(BluezBTSearch, DiscoveryRunsUntilTheSearchIsCancelled)
{
    Start();
    m_bt->RequestSearch();
    m_main.ServeFor(5 * kInquiry);
    EXPECT_EQ(discoveryEvents(), QStringList{QStringLiteral("StartDiscovery hci0")});
    m_bt->CancelSearch();
    ASSERT_TRUE(ServeUntil([&] { return discoveryEvents().size() >= 2; }));
    EXPECT_EQ(discoveryEvents(), (QStringList{QStringLiteral("StartDiscovery hci0"),
                                              QStringLiteral("StopDiscovery hci0")}));
}

// A meter named only after the full inquiry and its name request (shortened here) is found by
// a search that outlasts them, and discovery stops before the link is opened.
TEST_F(BluezBTSearch, MeterNamedLateIsFoundAndDiscoveryStopsBeforeTheLink)
{
    m_bluez.setDiscoveryTimings(1.0, 0.2, 30);
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(DeviceName));
    Start();
    ASSERT_NO_FATAL_FAILURE(SearchAndConnect());
    EXPECT_EQ(m_bt->deviceAddress(), kMeterAddressValue);
    QStringList events = m_bluez.events();
    events.removeIf([](const QString& event) {
        return !event.contains(QStringLiteral("Discovery hci0")) &&
               !event.startsWith(QStringLiteral("ConnectProfile "));
    });
    EXPECT_EQ(events, (QStringList{QStringLiteral("StartDiscovery hci0"),
                                   QStringLiteral("StopDiscovery hci0"),
                                   QStringLiteral("ConnectProfile ") + kMeterNode +
                                       QStringLiteral(" 00001101-0000-1000-8000-00805f9b34fb")}));
}

// --- The log -------------------------------------------------------------------------------

// Every message of the category, from whichever thread; the handler is a plain function.
std::mutex g_logMutex;
QStringList g_log;

void KeepBluetoothMessage(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    if (QLatin1StringView(context.category) == QLatin1StringView("mmp.bluetooth")) {
        const std::lock_guard lock(g_logMutex);
        g_log << text;
    }
}

struct LogCase
{
    std::string name;
    QString rules;     // empty: as the program starts, without QT_LOGGING_RULES
    QStringList lines; // each found in some line, in this order

    friend void PrintTo(const LogCase& row, std::ostream* out) { *out << row.name; }
};

class BluezBTLog : public BluezBTTest, public testing::WithParamInterface<LogCase>
{
protected:
    BluezBTLog()
    {
        g_log.clear();
        InstallLinkLog();
        QLoggingCategory::setFilterRules(GetParam().rules);
        m_previous = qInstallMessageHandler(KeepBluetoothMessage);
    }
    ~BluezBTLog() override
    {
        m_bt.reset();
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
        SetLinkLogSink({});
    }

    QtMessageHandler m_previous = nullptr;
};

TEST_P(BluezBTLog, SearchAndConnectIsLoggedOnlyWhenSwitchedOn)
{
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    m_bt->RequestDisconnect();
    ASSERT_TRUE(ServeUntilNote("EnterDisconnectedView"));
    const std::lock_guard lock(g_logMutex);
    qsizetype from = 0;
    for (const QString& wanted : GetParam().lines) {
        while (from < g_log.size() && !g_log.at(from).contains(wanted)) {
            ++from;
        }
        ASSERT_LT(from, g_log.size())
            << "no line with \"" << wanted.toStdString() << "\" in its place; the log:\n"
            << g_log.join(QLatin1Char('\n')).toStdString();
    }
    if (GetParam().lines.isEmpty()) {
        EXPECT_EQ(g_log, QStringList());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Log, BluezBTLog,
    testing::Values(
        LogCase{"Off", {}, {}},
        LogCase{"On",
                QStringLiteral("mmp.bluetooth.debug=true"),
                {QStringLiteral("state Idle -> Searching"),
                 QStringLiteral("org.freedesktop.DBus.ObjectManager.GetManagedObjects -> done ("),
                 QStringLiteral("state Searching -> Connecting"),
                 QStringLiteral("org.bluez.Device1.Pair -> done ("),
                 QStringLiteral("org.bluez.ProfileManager1.RegisterProfile -> done ("),
                 QStringLiteral("Profile1.NewConnection from"),
                 QStringLiteral("org.bluez.Device1.ConnectProfile -> done ("),
                 QStringLiteral("frame 13, 1 bytes: sent"), QStringLiteral("reply 13, 517 bytes"),
                 QStringLiteral("state ReadingParameters -> Connected"),
                 QStringLiteral("frame 19, 1 bytes: sent"),
                 QStringLiteral("org.bluez.Device1.DisconnectProfile -> "),
                 QStringLiteral("state Disconnecting -> Idle")}}),
    RowName());

// Without BlueZ, or with BlueZ but no powered radio, the operator hears of no Bluetooth.
struct NoRadioCase
{
    std::string name;
    bool bluez;
    bool poweredOff;

    friend void PrintTo(const NoRadioCase& row, std::ostream* out) { *out << row.name; }
};

class BluezBTNoRadio : public WorkerTest, public testing::WithParamInterface<NoRadioCase>
{
protected:
    BluezBTNoRadio() : WorkerTest(m_stack) {}

    FakeBluez m_bluez{GetParam().bluez ? FakeBluez::Start::Bluez : FakeBluez::Start::BusOnly};
    BluezStack m_stack{BluezTimings{50ms, 30s}};
};

TEST_P(BluezBTNoRadio, SearchReportsNoRadio)
{
    if (GetParam().poweredOff) {
        const QString adapter = m_bluez.addAdapter(QStringLiteral("hci0"));
        m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(DeviceName));
        m_bluez.setProperty(adapter, QStringLiteral("org.bluez.Adapter1"),
                            QStringLiteral("Powered"), false);
    }
    Start();
    SearchReportsNoRadio();
}

INSTANTIATE_TEST_SUITE_P(Search, BluezBTNoRadio,
                         testing::Values(NoRadioCase{"NoBluez", false, false},
                                         NoRadioCase{"NoAdapter", true, false},
                                         NoRadioCase{"OnlyAPoweredOffAdapter", true, true}),
                         RowName());

} // namespace
} // namespace mmp::test
