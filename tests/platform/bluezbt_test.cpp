// The worker with the BlueZ stack, end to end: the fake BlueZ on a private bus hands the
// connection over as BlueZ does, and mmp-virtual-meter serves the far end.

#include "link/bt.h"
#include "link/linklog.h"
#include "platform/bluez/bluezlog.h"
#include "platform/bluez/bluezstack.h"
#include "sim/virtualmeter.h"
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

TEST_F(BluezBTTest, ConnectProfileFailingTwiceEndsSilentlyInIdle)
{
    m_bluez.setConnectFailures(2);
    Start();
    ASSERT_NO_FATAL_FAILURE(BothOpensFailSilently());
    EXPECT_EQ(eventCount(QStringLiteral("ConnectProfile ") + kMeterNode +
                         QStringLiteral(" 00001101-0000-1000-8000-00805f9b34fb")),
              2);
    EXPECT_TRUE(meterLog().isEmpty());
}

// Closing the window while connected to a BlueZ that no longer answers: the link is closed
// and the profile unregistered on the main thread, each call within its bound.
TEST_F(BluezBTTest, ClosingWhileBluezHangsTakesNoLongerThanTheBounds)
{
    Start();
    m_bt->RequestSearch();
    ASSERT_TRUE(ServeUntilState(LinkState::Connected));
    m_bluez.hang();
    const auto start = std::chrono::steady_clock::now();
    m_bt.reset(); // Shutdown, CmdDisconnect, then DisconnectProfile and UnregisterProfile
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kMainThreadCall + 4s);
    EXPECT_EQ(m_notes.names().back(), "LampOff");
    m_bluez.resume();
}

// A radio that refuses discovery (here NotReady) still costs each search its inquiry: the
// searches follow each other at the inquiry's pace, not at the pause's.
class BluezBTSearch : public WorkerTest
{
protected:
    static constexpr auto kInquiry = 200ms;

    BluezBTSearch() : WorkerTest(m_stack)
    {
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_bluez.failDiscovery(QStringLiteral("hci0"));
    }

    FakeBluez m_bluez;
    BluezStack m_stack{BluezTimings{kInquiry, 30s}};
};

TEST_F(BluezBTSearch, RefusedDiscoveryStillTakesTheInquiryTime)
{
    constexpr auto kWindow = 1s;
    Start();
    m_bt->RequestSearch();
    m_main.ServeFor(kWindow);
    m_bt->CancelSearch();
    ASSERT_TRUE(ServeUntilNote("HideSearching"));
    EXPECT_EQ(m_bt->linkState(), LinkState::Idle);
    // At most one search per inquiry in the window, plus the one under way when it ended.
    const auto starts = m_bluez.events().filter(QStringLiteral("StartDiscovery hci0")).size();
    EXPECT_GE(starts, 1);
    EXPECT_LE(starts, kWindow / kInquiry + 1);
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
                 QStringLiteral("/org/bluez/hci0 org.bluez.Adapter1.StartDiscovery -> done ("),
                 QStringLiteral("state Searching -> Connecting"),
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
