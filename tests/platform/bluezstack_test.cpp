#include "platform/bluez/bluezstack.h"
#include "tests/support/answeredpin.h"
#include "tests/support/fakebluez.h"
#include "tests/support/testnames.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mmp {
namespace {

using namespace std::chrono_literals;
using test::AnsweredPin;
using test::FakeBluez;

constexpr std::string_view kMeterName = "Velmor-DLMX20k";
const QString kMeterAddress = QStringLiteral("00:1A:7D:DA:71:13");
constexpr BluetoothAddress kMeterAddressValue{0x001A7DDA7113};
const QString kMeterNode = QStringLiteral("dev_00_1A_7D_DA_71_13");
const QString kSerialPort = QStringLiteral("00001101-0000-1000-8000-00805f9b34fb");

// A short inquiry; a connect time-out that a loaded machine never reaches.
constexpr BluezTimings kQuick{50ms, 30s};
constexpr auto kReplyWait = 10s;

// The worker calls the stack from a plain std::thread without an event loop: so do the tests.
template <class Call> std::invoke_result_t<Call> OnWorker(Call call)
{
    std::invoke_result_t<Call> result{};
    std::thread worker([&] { result = call(); });
    worker.join();
    return result;
}

QStringList EventsStartingWith(FakeBluez& bluez, const QString& prefix)
{
    QStringList found;
    for (const QString& event : bluez.events()) {
        if (event.startsWith(prefix)) {
            found << event;
        }
    }
    return found;
}

// The calls of the fake run from this thread, which serves no events meanwhile: what happens on
// the bus behind them is waited for.
bool WaitForEvent(FakeBluez& bluez, const QString& prefix, qsizetype count = 1)
{
    const QDeadlineTimer deadline(10'000);
    while (EventsStartingWith(bluez, prefix).size() < count && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    return EventsStartingWith(bluez, prefix).size() >= count;
}

// Whether another program could register the Serial Port profile now.
bool SerialPortFree()
{
    const QString name = QStringLiteral("probe");
    bool free = false;
    {
        QDBusConnection probe = QDBusConnection::connectToBus(
            QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")), name);
        QDBusMessage registration = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez"),
            QStringLiteral("org.bluez.ProfileManager1"), QStringLiteral("RegisterProfile"));
        registration << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/probe")))
                     << QString(BluezStack::kSerialPortUuid) << QVariantMap();
        free = probe.call(registration).type() == QDBusMessage::ReplyMessage;
    }
    QDBusConnection::disconnectFromBus(name); // BlueZ forgets what it registered
    return free;
}

class BluezStackTest : public testing::Test
{
protected:
    // Bound, with the agent registered and the events so far forgotten.
    void bind()
    {
        ASSERT_TRUE(m_bluez.running());
        m_stack.BindBluetoothFunctions();
        ASSERT_TRUE(m_stack.BluetoothBound());
        ASSERT_TRUE(WaitForEvent(m_bluez, QStringLiteral("RegisterAgent /mmp/Agent")));
        m_bluez.clearEvents();
    }
    DeviceSearch find()
    {
        return OnWorker([this] { return m_stack.FindDevice(kMeterName); });
    }
    // Rounds of one search, as the worker runs them.
    DeviceSearch search(bool rememberedFirst, int rounds)
    {
        return OnWorker([&] {
            m_stack.BeginSearch(rememberedFirst);
            DeviceSearch found;
            for (int round = 0; round < rounds && !found.found; ++round) {
                found = m_stack.FindDevice(kMeterName);
            }
            m_stack.EndSearch();
            return found;
        });
    }
    std::unique_ptr<LinkStream> open(BluetoothAddress address = kMeterAddressValue)
    {
        return OnWorker([this, address] { return m_stack.OpenStream(address); });
    }
    QStringList eventsStartingWith(const QString& prefix)
    {
        return EventsStartingWith(m_bluez, prefix);
    }
    // A search by a stack of its own whose rounds last far longer than any test may: a meter
    // found before the round's end was taken as its name arrived. With rememberedFirst, within
    // a search as the worker makes one.
    DeviceSearch findWithLongRounds(std::optional<bool> rememberedFirst = std::nullopt)
    {
        BluezStack slow({60s, 30s});
        slow.BindBluetoothFunctions();
        const DeviceSearch search = OnWorker([&] {
            if (rememberedFirst) {
                slow.BeginSearch(*rememberedFirst);
            }
            const DeviceSearch found = slow.FindDevice(kMeterName);
            if (rememberedFirst) {
                slow.EndSearch();
            }
            return found;
        });
        slow.UnbindBluetoothFunctions();
        return search;
    }

    FakeBluez m_bluez;
    BluezStack m_stack{kQuick};
};

// --- Binding -------------------------------------------------------------------------------

struct UnboundCase
{
    std::string name;
    bool bus; // a bus without org.bluez, or no bus at all

    friend void PrintTo(const UnboundCase& row, std::ostream* out) { *out << row.name; }
};

class BluezUnbound : public testing::TestWithParam<UnboundCase>
{
};

TEST_P(BluezUnbound, SearchFindsNoRadioAndLinkNeverOpens)
{
    std::optional<FakeBluez> bus;
    if (GetParam().bus) {
        bus.emplace(FakeBluez::Start::BusOnly);
    } else {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mmp-no-bus");
    }
    BluezStack stack(kQuick);
    stack.BindBluetoothFunctions();
    EXPECT_FALSE(stack.BluetoothBound());
    const DeviceSearch search = OnWorker([&] { return stack.FindDevice(kMeterName); });
    EXPECT_FALSE(search.found);
    EXPECT_FALSE(search.radioFound);
    EXPECT_EQ(OnWorker([&] { return stack.OpenStream(kMeterAddressValue); }), nullptr);
    EXPECT_EQ(stack.LastOpenFailure(), ConnectFailure::BluetoothMissing);
    stack.UnbindBluetoothFunctions();
    if (!GetParam().bus) {
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

INSTANTIATE_TEST_SUITE_P(Bind, BluezUnbound,
                         testing::Values(UnboundCase{"NoBus", false},
                                         UnboundCase{"BusWithoutBluez", true}),
                         test::RowName());

// --- Radios --------------------------------------------------------------------------------

TEST_F(BluezStackTest, NoAdapterMeansNoRadioAndNoInquiry)
{
    bind();
    const DeviceSearch search = find();
    EXPECT_FALSE(search.found);
    EXPECT_FALSE(search.radioFound);
    EXPECT_TRUE(m_bluez.events().isEmpty());
}

TEST_F(BluezStackTest, PoweredOffAdapterIsNoRadioEvenWithTheMeterRemembered)
{
    const QString adapter = m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    m_bluez.setProperty(adapter, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Powered"),
                        false);
    bind();
    const DeviceSearch search = find();
    EXPECT_FALSE(search.found);
    EXPECT_FALSE(search.radioFound);
    EXPECT_TRUE(m_bluez.events().isEmpty());
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::AdapterOff);
}

struct DiscoverableCase
{
    std::string name;
    bool secondDiscoverable;
    QStringList switchedOn;

    friend void PrintTo(const DiscoverableCase& row, std::ostream* out) { *out << row.name; }
};

class BluezDiscoverable : public BluezStackTest,
                          public testing::WithParamInterface<DiscoverableCase>
{
};

TEST_P(BluezDiscoverable, EveryRadioSwitchedOnOnlyWhenNoneIsDiscoverable)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    const QString second = m_bluez.addAdapter(QStringLiteral("hci1"));
    m_bluez.setProperty(second, QStringLiteral("org.bluez.Adapter1"),
                        QStringLiteral("Discoverable"), GetParam().secondDiscoverable);
    bind();
    EXPECT_TRUE(find().radioFound);
    QStringList switched;
    for (const QString& event : m_bluez.events()) {
        if (event.startsWith(QStringLiteral("Set "))) {
            switched << event;
        }
    }
    EXPECT_EQ(switched, GetParam().switchedOn);
}

INSTANTIATE_TEST_SUITE_P(
    Search, BluezDiscoverable,
    testing::Values(DiscoverableCase{"NoneDiscoverable",
                                     false,
                                     {QStringLiteral("Set hci0 Discoverable 1"),
                                      QStringLiteral("Set hci1 Discoverable 1")}},
                    DiscoverableCase{"OneDiscoverable", true, {}}),
    test::RowName());

// --- Names ---------------------------------------------------------------------------------

struct NameCase
{
    std::string name;
    QString deviceName; // empty: the device never told its name
    QString alias;      // empty: as BlueZ sets it
    bool found;

    friend void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }
};

class BluezNames : public BluezStackTest, public testing::WithParamInterface<NameCase>
{
};

TEST_P(BluezNames, OnlyTheExactNameMatches)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    const QString device =
        m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, GetParam().deviceName);
    if (!GetParam().alias.isEmpty()) {
        m_bluez.setProperty(device, QStringLiteral("org.bluez.Device1"), QStringLiteral("Alias"),
                            GetParam().alias);
    }
    bind();
    const DeviceSearch search = find();
    EXPECT_TRUE(search.radioFound);
    EXPECT_EQ(search.found, GetParam().found);
    if (GetParam().found) {
        EXPECT_EQ(search.address, kMeterAddressValue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Search, BluezNames,
    testing::Values(NameCase{"Exact", QStringLiteral("Velmor-DLMX20k"), {}, true},
                    NameCase{"ExactWithRenamedAlias", QStringLiteral("Velmor-DLMX20k"),
                             QStringLiteral("Meter in van 3"), true},
                    NameCase{"OtherCase", QStringLiteral("Velmor-DLMX20K"), {}, false},
                    NameCase{"TrailingBlank", QStringLiteral("Velmor-DLMX20k "), {}, false},
                    NameCase{"OneMoreCharacter", QStringLiteral("Velmor-DLMX20k2"), {}, false},
                    NameCase{"OneCharacterLess", QStringLiteral("Velmor-DLMX20"), {}, false},
                    NameCase{"OnlyTheAlias", QStringLiteral("DLMX service"),
                             QStringLiteral("Velmor-DLMX20k"), false},
                    NameCase{"NoName", {}, {}, false}),
    test::RowName());

// --- Radios, rounds and discovery ---------------------------------------------------------

// One search of two radios that are not discoverable: both made so, then discovery on both at
// once for the whole search, and off again at its end.
const QStringList kTwoRadiosOneSearch{
    QStringLiteral("Set hci0 Discoverable 1"),
    QStringLiteral("Set hci1 Discoverable 1"),
    QStringLiteral("SetDiscoveryFilter hci0 Transport=bredr"),
    QStringLiteral("StartDiscovery hci0"),
    QStringLiteral("SetDiscoveryFilter hci1 Transport=bredr"),
    QStringLiteral("StartDiscovery hci1"),
    QStringLiteral("StopDiscovery hci0"),
    QStringLiteral("StopDiscovery hci1"),
};

// Every radio discovers at once, and the meter is taken as soon as its name arrives.
TEST_F(BluezStackTest, AllRadiosDiscoverAtOnceAndTheMeterIsTakenOnArrival)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addAdapter(QStringLiteral("hci1"));
    m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("10:00:00:00:00:01"),
                      QStringLiteral("Velmor-DLMX20K"));
    m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("10:00:00:00:00:02"),
                      QStringLiteral("Phone"));
    m_bluez.addInquiryDevice(QStringLiteral("hci1"), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                             QString::fromUtf8(kMeterName));
    bind();
    const auto start = std::chrono::steady_clock::now();
    const DeviceSearch search = findWithLongRounds();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the round's end was awaited";
    EXPECT_TRUE(search.found);
    EXPECT_TRUE(search.radioFound);
    EXPECT_EQ(search.address, BluetoothAddress(0xAABBCCDDEEFFu));
    QStringList events = m_bluez.events();
    events.removeIf([](const QString& event) {
        return event.startsWith(QStringLiteral("Register")) ||
               event.startsWith(QStringLiteral("Unregister"));
    });
    EXPECT_EQ(events, kTwoRadiosOneSearch);
}

struct ArrivalCase
{
    std::string name;
    bool lateName; // named by its extended inquiry response, or only after the inquiry

    friend void PrintTo(const ArrivalCase& row, std::ostream* out) { *out << row.name; }
};

class BluezArrival : public BluezStackTest, public testing::WithParamInterface<ArrivalCase>
{
};

// The meter's name arrives within a round (with its device, or later by itself): the round
// ends there, not at its end.
TEST_P(BluezArrival, MeterIsTakenAsItsNameArrives)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.setDiscoveryTimings(0.5, 0.2, 30);
    if (GetParam().lateName) {
        m_bluez.addLateNameDevice(QStringLiteral("hci0"), kMeterAddress,
                                  QString::fromUtf8(kMeterName));
    } else {
        m_bluez.addInquiryDevice(QStringLiteral("hci0"), kMeterAddress,
                                 QString::fromUtf8(kMeterName));
    }
    bind();
    const auto start = std::chrono::steady_clock::now();
    const DeviceSearch search = findWithLongRounds();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the round's end was awaited";
    EXPECT_TRUE(search.found);
    EXPECT_EQ(search.address, kMeterAddressValue);
}

INSTANTIATE_TEST_SUITE_P(Search, BluezArrival,
                         testing::Values(ArrivalCase{"NamedByTheInquiry", false},
                                         ArrivalCase{"NamedAfterTheInquiry", true}),
                         test::RowName());

// Meters BlueZ knows already are compared before any discovery starts.
TEST_F(BluezStackTest, FirstKnownMeterInBluezOrderWinsWithoutDiscovery)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addAdapter(QStringLiteral("hci1"));
    // BlueZ's order, not the order of the object paths.
    m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("22:00:00:00:00:02"),
                      QString::fromUtf8(kMeterName));
    m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("11:00:00:00:00:01"),
                      QString::fromUtf8(kMeterName));
    m_bluez.addDevice(QStringLiteral("hci1"), QStringLiteral("33:00:00:00:00:03"),
                      QString::fromUtf8(kMeterName));
    bind();
    const DeviceSearch search = find();
    EXPECT_TRUE(search.found);
    EXPECT_FALSE(search.remembered);
    EXPECT_EQ(search.address, BluetoothAddress(0x220000000002u));
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("StartDiscovery ")).isEmpty());
}

// Discovery stays on across the rounds of a search: started once per radio, stopped when the
// search ends.
TEST_F(BluezStackTest, DiscoveryStartsOncePerRadioForTheWholeSearch)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addAdapter(QStringLiteral("hci1"));
    bind();
    EXPECT_FALSE(search(true, 3).found);
    EXPECT_EQ(m_bluez.events(), kTwoRadiosOneSearch);
}

// A meter without extended inquiry response is named only after the kernel's full inquiry
// (10.24 s) and its remote name request (1.28 s): the search's rounds of 3.84 s each must not
// stop the discovery in between.
TEST(BluezDefaults, MeterNamedOnlyAfterTheFullInquiryIsFoundWithinTwelveSeconds)
{
    FakeBluez bluez;
    bluez.addAdapter(QStringLiteral("hci0"));
    bluez.addLateNameDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    BluezStack stack;
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());
    const auto start = std::chrono::steady_clock::now();
    const DeviceSearch search = OnWorker([&] {
        stack.BeginSearch(true);
        DeviceSearch found;
        while (!found.found && std::chrono::steady_clock::now() - start < 20s) {
            found = stack.FindDevice(kMeterName);
        }
        stack.EndSearch();
        return found;
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(search.found);
    EXPECT_EQ(search.address, kMeterAddressValue);
    EXPECT_LE(took, 12s);
    EXPECT_EQ(EventsStartingWith(bluez, QStringLiteral("StartDiscovery ")).size(), 1);
}

// One round lasts the inquiry's 3.84 s, however many radios search in it.
TEST(BluezDefaults, RoundLastsThreePointEightFourSecondsForAllRadiosTogether)
{
    FakeBluez bluez;
    bluez.addAdapter(QStringLiteral("hci0"));
    bluez.addAdapter(QStringLiteral("hci1"));
    BluezStack stack;
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(OnWorker([&] { return stack.FindDevice(kMeterName); }).radioFound);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3840ms);
    EXPECT_LT(took, 2 * 3840ms);
    EXPECT_EQ(BluezTimings{}.inquiry, 3840ms);
    EXPECT_EQ(BluezTimings{}.connectProfile, 60s);
    EXPECT_EQ(BluezTimings{}.pair, 90s);
}

// The scan lists every meter of every radio from one round on all of them at once.
TEST_F(BluezStackTest, ScanListsEveryMeterOfEveryRadioFromOneRound)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addAdapter(QStringLiteral("hci1"));
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), QStringLiteral("11:00:00:00:00:01"),
                             QString::fromUtf8(kMeterName));
    m_bluez.addInquiryDevice(QStringLiteral("hci1"), QStringLiteral("22:00:00:00:00:02"),
                             QString::fromUtf8(kMeterName));
    m_bluez.addInquiryDevice(QStringLiteral("hci1"), QStringLiteral("33:00:00:00:00:03"),
                             QStringLiteral("Phone"));
    bind();
    const DeviceList list = OnWorker([&] { return m_stack.FindDevices(kMeterName); });
    EXPECT_TRUE(list.radioFound);
    EXPECT_EQ(list.devices,
              (std::vector<FoundDevice>{{BluetoothAddress(0x110000000001u), "hci0"},
                                        {BluetoothAddress(0x220000000002u), "hci1"}}));
    EXPECT_EQ(eventsStartingWith(QStringLiteral("StartDiscovery ")).size(), 2);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("StopDiscovery ")).size(), 2);
}

// A meter without extended inquiry response whose name request failed: bluetoothd asks no
// more for five minutes, so the search ends without it, and says how many devices it saw
// without a name; the scan lists them.
TEST_F(BluezStackTest, SearchWithoutTheMeterCountsTheDevicesThatToldNoName)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.setDiscoveryTimings(0.2, 0.1, 60);
    m_bluez.setPageTimeout(0.2);
    const QString address = QStringLiteral("11:00:00:00:00:01");
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), address, QString::fromUtf8(kMeterName));
    m_bluez.failNameRequests(FakeBluez::devicePath(QStringLiteral("hci0"), address), 1);
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), QStringLiteral("33:00:00:00:00:03"),
                             QStringLiteral("Phone"));
    bind();
    const DeviceSearch found = search(false, 25);
    EXPECT_FALSE(found.found);
    EXPECT_TRUE(found.radioFound);
    EXPECT_EQ(found.nameless, 1U);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("NameRequestFailed ")).size(), 1);

    const DeviceList list = OnWorker([&] { return m_stack.FindDevices(kMeterName); });
    EXPECT_TRUE(list.devices.empty());
    EXPECT_EQ(list.nameless,
              (std::vector<FoundDevice>{{BluetoothAddress(0x110000000001u), "hci0"}}));
}

// --- Remembered meters and the inquiry -----------------------------------------------------

struct SourceCase
{
    std::string name;
    bool remembered; // paired before, or seen only by the inquiry
    bool inquiryFails;

    friend void PrintTo(const SourceCase& row, std::ostream* out) { *out << row.name; }
};

class BluezSources : public BluezStackTest, public testing::WithParamInterface<SourceCase>
{
};

TEST_P(BluezSources, MeterFoundWhereverBluezKnowsItFrom)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    if (GetParam().remembered) {
        m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
        m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    } else {
        m_bluez.addInquiryDevice(QStringLiteral("hci0"), kMeterAddress,
                                 QString::fromUtf8(kMeterName));
    }
    if (GetParam().inquiryFails) {
        m_bluez.failDiscovery(QStringLiteral("hci0"));
    }
    bind();
    const DeviceSearch search = find();
    EXPECT_TRUE(search.found);
    EXPECT_EQ(search.address, kMeterAddressValue);
}

INSTANTIATE_TEST_SUITE_P(Search, BluezSources,
                         testing::Values(SourceCase{"SeenInTheInquiry", false, false},
                                         SourceCase{"Remembered", true, false},
                                         SourceCase{"RememberedWhileTheInquiryFails", true, true}),
                         test::RowName());

struct RememberedCase
{
    std::string name;
    bool paired;
    bool rememberedFirst;
    bool remembered; // reported as a paired meter found at once

    friend void PrintTo(const RememberedCase& row, std::ostream* out) { *out << row.name; }
};

class BluezRemembered : public BluezStackTest, public testing::WithParamInterface<RememberedCase>
{
};

// A meter BlueZ knows is found before any inquiry; only a paired one, looked for first, counts
// as remembered (the worker gives it one try, and searches on when it does not answer).
TEST_P(BluezRemembered, KnownMeterIsFoundWithoutAnInquiry)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    if (GetParam().paired) {
        m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    }
    bind();
    const DeviceSearch search = findWithLongRounds(GetParam().rememberedFirst);
    EXPECT_TRUE(search.found);
    EXPECT_EQ(search.address, kMeterAddressValue);
    EXPECT_EQ(search.remembered, GetParam().remembered);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("StartDiscovery ")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Search, BluezRemembered,
                         testing::Values(RememberedCase{"PairedLookedForFirst", true, true, true},
                                         RememberedCase{"PairedNotLookedForFirst", true, false,
                                                        false},
                                         RememberedCase{"KnownUnpaired", false, true, false}),
                         test::RowName());

struct PassedOverCase
{
    std::string name;
    bool otherMeter; // another meter of the name comes within the inquiry's reach
    QString found;

    friend void PrintTo(const PassedOverCase& row, std::ostream* out) { *out << row.name; }
};

class BluezPassedOver : public BluezStackTest, public testing::WithParamInterface<PassedOverCase>
{
};

// The paired meter reported at once did not answer: the search that goes on finds another
// meter in range first, and the paired one again only at the round's end.
TEST_P(BluezPassedOver, PairedMeterThatDidNotAnswerIsPassedOverForTheRound)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    if (GetParam().otherMeter) {
        m_bluez.addInquiryDevice(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                                 QString::fromUtf8(kMeterName));
    }
    bind();
    const DeviceSearch first = search(true, 1);
    ASSERT_TRUE(first.remembered);
    const DeviceSearch next = search(false, 1);
    EXPECT_TRUE(next.found);
    EXPECT_FALSE(next.remembered);
    EXPECT_EQ(next.address.ToString(), GetParam().found.toStdString());
    EXPECT_EQ(eventsStartingWith(QStringLiteral("StartDiscovery ")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Search, BluezPassedOver,
                         testing::Values(PassedOverCase{"AnotherMeterInRange", true,
                                                        QStringLiteral("AA:BB:CC:DD:EE:FF")},
                                         PassedOverCase{"NoOtherMeter", false, kMeterAddress}),
                         test::RowName());

// --- The link ------------------------------------------------------------------------------

class BluezLink : public BluezStackTest
{
protected:
    void SetUp() override
    {
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_device =
            m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
        m_bluez.setPageTimeout(0.2);
        bind();
    }

    // CmdPing: the meter answers with the same byte.
    static void ExpectPingAnswered(LinkStream& stream)
    {
        const std::uint8_t ping = 0x14;
        ASSERT_TRUE(stream.Send(&ping, 1));
        std::uint8_t reply = 0;
        std::ptrdiff_t received = LinkStream::kAgain;
        while (received == LinkStream::kAgain) {
            ASSERT_EQ(stream.WaitReadable(kReplyWait), LinkStream::Wait::Readable);
            received = stream.Receive(&reply, 1);
        }
        ASSERT_EQ(received, 1);
        EXPECT_EQ(reply, 0x14);
    }

    // The stream ends: the next read sees the end, or a send fails.
    static void ExpectLinkEnded(LinkStream& stream)
    {
        std::uint8_t byte = 0;
        std::ptrdiff_t received = LinkStream::kAgain;
        while (received == LinkStream::kAgain) {
            ASSERT_EQ(stream.WaitReadable(kReplyWait), LinkStream::Wait::Readable);
            received = stream.Receive(&byte, 1);
        }
        EXPECT_LE(received, LinkStream::kClosed);
    }

    QString m_device;
};

TEST_F(BluezLink, OpenPairsRegistersAndHandsOverTheSocket)
{
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    const QStringList expected{
        QStringLiteral("Pair ") + kMeterNode,
        QStringLiteral("RegisterProfile ") + kSerialPort + QStringLiteral(" Role=client"),
        QStringLiteral("ConnectProfile ") + kMeterNode + QLatin1Char(' ') + kSerialPort,
        QStringLiteral("NewConnection ") + kMeterNode,
    };
    EXPECT_EQ(m_bluez.events(), expected);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::None);
}

// The profile is held only while a link is open: another program can take its turn between.
TEST_F(BluezLink, CloseDisconnectsAndUnregistersAndTheNextOpenGetsANewSocket)
{
    auto first = open();
    ASSERT_NE(first, nullptr);
    ExpectPingAnswered(*first);
    m_bluez.clearEvents();
    first->Close();
    first->Close();
    // (RequestDisconnection comes only when BlueZ has not yet seen the socket shut down.)
    QStringList events = m_bluez.events();
    events.removeIf([](const QString& event) {
        return event.startsWith(QStringLiteral("RequestDisconnection "));
    });
    const QStringList closed{
        QStringLiteral("DisconnectProfile ") + kMeterNode + QLatin1Char(' ') + kSerialPort,
        QStringLiteral("UnregisterProfile"),
    };
    EXPECT_EQ(events, closed);

    const auto second = open();
    ASSERT_NE(second, nullptr);
    ExpectPingAnswered(*second);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("NewConnection ")).size(), 1);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 1);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("Pair ")).isEmpty()) << "paired already";
}

TEST_F(BluezLink, AgentIsRegisteredAtBindNeverAsDefaultAndUnregisteredAtUnbind)
{
    BluezStack other(kQuick);
    other.BindBluetoothFunctions();
    ASSERT_TRUE(WaitForEvent(m_bluez, QStringLiteral("RegisterAgent ")));
    other.UnbindBluetoothFunctions();
    const QStringList expected{
        QStringLiteral("RegisterAgent /mmp/Agent KeyboardDisplay"),
        QStringLiteral("UnregisterAgent /mmp/Agent"),
    };
    EXPECT_EQ(m_bluez.events(), expected);
}

TEST_F(BluezLink, ProfileAndAgentRefuseCallsFromAnyoneButBluez)
{
    auto first = open(); // the profile is registered while the link is open
    ASSERT_NE(first, nullptr);
    const auto [owner, path] = m_bluez.profileOwner(kSerialPort);
    ASSERT_FALSE(owner.isEmpty());

    // Another peer on the bus offers the link a socket of its own, asks it to let go, and
    // asks the agent for a PIN.
    QDBusConnection impostor = QDBusConnection::connectToBus(
        QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")), QStringLiteral("impostor"));
    ASSERT_TRUE(impostor.isConnected());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    QDBusMessage offer = QDBusMessage::createMethodCall(
        owner, path, QStringLiteral("org.bluez.Profile1"), QStringLiteral("NewConnection"));
    offer << QVariant::fromValue(QDBusObjectPath(m_device))
          << QVariant::fromValue(QDBusUnixFileDescriptor(pair[0])) << QVariantMap();
    const QDBusMessage refused = impostor.call(offer);
    EXPECT_EQ(refused.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(refused.errorName(), QStringLiteral("org.bluez.Error.Rejected"));
    for (const char* method : {"Release", "RequestDisconnection"}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            owner, path, QStringLiteral("org.bluez.Profile1"), QLatin1StringView(method));
        if (QLatin1StringView(method) == QLatin1StringView("RequestDisconnection")) {
            call << QVariant::fromValue(QDBusObjectPath(m_device));
        }
        EXPECT_EQ(impostor.call(call).errorName(), QStringLiteral("org.bluez.Error.Rejected"))
            << method;
    }
    QDBusMessage askPin = QDBusMessage::createMethodCall(owner, BluezStack::kAgentPath,
                                                         QStringLiteral("org.bluez.Agent1"),
                                                         QStringLiteral("RequestPinCode"));
    askPin << QVariant::fromValue(QDBusObjectPath(m_device));
    EXPECT_EQ(impostor.call(askPin).errorName(), QStringLiteral("org.bluez.Error.Rejected"));
    ::close(pair[0]);
    ::close(pair[1]);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));

    // The open link lives on.
    ExpectPingAnswered(*first);
}

// A program that ended without unregistering (killed, crashed) leaves nothing behind in BlueZ:
// the next program registers the profile and gets its link.
TEST_F(BluezLink, ProfileOfAProgramThatLeftTheBusIsForgotten)
{
    {
        QDBusConnection gone = QDBusConnection::connectToBus(
            QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")), QStringLiteral("gone"));
        ASSERT_TRUE(gone.isConnected());
        QDBusMessage registration = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez"),
            QStringLiteral("org.bluez.ProfileManager1"), QStringLiteral("RegisterProfile"));
        registration << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/gone")))
                     << QString(BluezStack::kSerialPortUuid) << QVariantMap();
        ASSERT_EQ(gone.call(registration).type(), QDBusMessage::ReplyMessage);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("gone"));

    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
}

TEST_F(BluezLink, MeterClosingItsEndIsSeenAsClosed)
{
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    m_bluez.closeMeter(m_device);
    std::uint8_t byte = 0;
    std::ptrdiff_t received = LinkStream::kAgain;
    while (received == LinkStream::kAgain) {
        ASSERT_EQ(stream->WaitReadable(kReplyWait), LinkStream::Wait::Readable);
        received = stream->Receive(&byte, 1);
    }
    EXPECT_EQ(received, LinkStream::kClosed);
}

// Another client calls DisconnectProfile: BlueZ closes its own copy only, and asks us.
TEST_F(BluezLink, AnotherClientDisconnectingTheProfileEndsTheLink)
{
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    m_bluez.disconnectProfile(m_device);
    ExpectLinkEnded(*stream);
    const std::uint8_t ping = 0x14;
    EXPECT_FALSE(stream->Send(&ping, 1));
}

TEST_F(BluezLink, FailedConnectsLeaveNothingOpenOrRegistered)
{
    m_bluez.setConnectFailures(2);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("UnregisterProfile")).size(), 2);
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 3);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("ConnectProfile ")).size(), 3);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("NewConnection ")).size(), 1);
}

// Two adapters hold the meter's address; only the second hears the meter.
TEST_F(BluezLink, LinkOpensThroughTheRadioThatFoundTheMeter)
{
    m_bluez.addAdapter(QStringLiteral("hci1"));
    // hci0 knows the address from before, without its name, and cannot reach it.
    m_bluez.setProperty(m_device, QStringLiteral("org.bluez.Device1"), QStringLiteral("Name"),
                        QStringLiteral("Velmor-DLMX20"));
    m_bluez.setMeterOff(m_device, true);
    m_bluez.addDevice(QStringLiteral("hci1"), kMeterAddress, QString::fromUtf8(kMeterName));
    const DeviceSearch search = find();
    ASSERT_TRUE(search.found);
    const auto stream = open(search.address);
    ASSERT_NE(stream, nullptr) << ConnectFailureName(m_stack.LastOpenFailure());
    ExpectPingAnswered(*stream);
}

// --- Pairing -------------------------------------------------------------------------------

struct PairingCase
{
    std::string name;
    QString meterPin;                  // empty: the meter pairs "just works"
    std::optional<std::string> answer; // the operator's
    bool nobodyToAsk;
    ConnectFailure failure;
    bool asked;

    friend void PrintTo(const PairingCase& row, std::ostream* out) { *out << row.name; }
};

class BluezPairing : public BluezLink, public testing::WithParamInterface<PairingCase>
{
};

// The meter is paired through the program's own agent before the profile is connected; the
// question names the meter and its address. A failed pairing is not tried again.
TEST_P(BluezPairing, MeterIsPairedThroughOurAgentBeforeConnecting)
{
    m_bluez.setPin(m_device, GetParam().meterPin);
    AnsweredPin question(GetParam().answer, GetParam().nobodyToAsk);
    m_stack.SetPinQuestion(&question);
    const auto stream = open();
    EXPECT_EQ(stream != nullptr, GetParam().failure == ConnectFailure::None);
    EXPECT_EQ(m_stack.LastOpenFailure(), GetParam().failure)
        << ConnectFailureName(m_stack.LastOpenFailure());
    // The question names the meter and its address.
    const std::vector<AnsweredPin::Asked> asked = question.asked();
    ASSERT_EQ(asked.size(), GetParam().asked ? 1u : 0u);
    if (GetParam().asked) {
        EXPECT_EQ(asked[0].name, kMeterName);
        EXPECT_EQ(asked[0].address, kMeterAddressValue);
    }
    EXPECT_EQ(eventsStartingWith(QStringLiteral("Pair ")).size(), 1);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RequestPinCode ")),
              GetParam().asked ? QStringList{QStringLiteral("RequestPinCode ") + kMeterNode +
                                             QStringLiteral(" /mmp/Agent")}
                               : QStringList{});
    if (stream) {
        ExpectPingAnswered(*stream);
    } else {
        // Nothing of the profile was taken for a pairing that failed.
        EXPECT_TRUE(eventsStartingWith(QStringLiteral("RegisterProfile ")).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, BluezPairing,
    testing::Values(
        PairingCase{"RightPin", QStringLiteral("0000"), "0000", false, ConnectFailure::None, true},
        PairingCase{"WrongPin", QStringLiteral("0000"), "1234", false,
                    ConnectFailure::PairingRefused, true},
        PairingCase{"Cancelled", QStringLiteral("1234"), std::nullopt, false,
                    ConnectFailure::PinCancelled, true},
        PairingCase{"NobodyToAsk", QStringLiteral("1234"), std::nullopt, true,
                    ConnectFailure::PinRequired, true},
        PairingCase{"JustWorks", QString(), "0000", false, ConnectFailure::None, false}),
    test::RowName());

// --- The questions of a pairing, as bluetoothd asks them -----------------------------------

// BlueZ's time for an agent's answer in these tests, the fake's and the stack's alike; long
// beside the stack's margin for BlueZ's clock (1 s), short beside the Pair's bound.
constexpr auto kAgentTime = 3000ms;

// The operator in front of the dialog: answers each question after a while, unless it is
// withdrawn meanwhile (the dialog closes); or, not heeding that, answers all the same. A display
// stays until it is withdrawn. Asked on the worker's thread, withdrawn from the profile's.
class ScriptedQuestion : public PinQuestion
{
public:
    struct Script
    {
        std::optional<std::string> given;
        std::chrono::milliseconds after{0};
        bool heedsWithdrawal = true;
    };

    explicit ScriptedQuestion(Script script) : m_script(std::move(script)) {}

    std::optional<std::string> AskPin(const std::string& deviceName,
                                      BluetoothAddress address) override
    {
        PairingQuestion question;
        question.deviceName = deviceName;
        question.address = address;
        return Ask(question);
    }
    std::optional<std::string> Ask(const PairingQuestion& question) override
    {
        std::unique_lock lock(m_mutex);
        m_asked.push_back(question);
        const auto withdrawn = [&] { return question.serial <= m_withdrawnUpTo; };
        if (question.kind == PairingAsk::Display) {
            m_changed.wait_for(lock, 10s, withdrawn);
            return std::string();
        }
        if (!m_script.heedsWithdrawal) {
            lock.unlock();
            std::this_thread::sleep_for(m_script.after);
            return m_script.given;
        }
        if (m_changed.wait_for(lock, m_script.after, withdrawn)) {
            return std::nullopt;
        }
        return m_script.given;
    }
    void Withdraw(std::uint64_t serial) override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_withdrawnUpTo = std::max(m_withdrawnUpTo, serial);
        }
        m_changed.notify_all();
    }

    std::vector<PairingQuestion> asked() const
    {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }
    bool withdrawn(const PairingQuestion& question) const
    {
        const std::lock_guard lock(m_mutex);
        return question.serial <= m_withdrawnUpTo;
    }

private:
    const Script m_script;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PairingQuestion> m_asked;
    std::uint64_t m_withdrawnUpTo = 0;
};

struct QuestionCase
{
    std::string name;
    // How the meter pairs: the fake set up for the device.
    std::function<void(FakeBluez&, const QString& device)> meter;
    ScriptedQuestion::Script answer;
    ConnectFailure failure;
    PairingAsk kind;
    std::string shown;
    bool withdrawn;     // the question went before the operator answered it
    QString agentCall;  // what BlueZ asked our agent, after the device's node
    bool cancelled;     // BlueZ sent the agent Cancel
    bool bluezTimedOut; // BlueZ's time for the answer ran out

    friend void PrintTo(const QuestionCase& row, std::ostream* out) { *out << row.name; }
};

class BluezQuestion : public testing::TestWithParam<QuestionCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bluez.running());
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_device =
            m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
        m_bluez.setAgentTimeout(std::chrono::duration<double>(kAgentTime).count());
        m_stack.BindBluetoothFunctions();
        ASSERT_TRUE(m_stack.BluetoothBound());
        ASSERT_TRUE(WaitForEvent(m_bluez, QStringLiteral("RegisterAgent /mmp/Agent")));
        m_bluez.clearEvents();
    }
    static BluezTimings Timings()
    {
        BluezTimings timings = kQuick;
        timings.agentAnswer = kAgentTime;
        return timings;
    }

    FakeBluez m_bluez;
    BluezStack m_stack{Timings()};
    QString m_device;
};

// What the meter's pairing asks is asked of the operator as BlueZ asks it, for as long as BlueZ
// waits; a question BlueZ no longer waits for goes, and the reason of a failed pairing is the
// question's fate, never a wrong PIN for a PIN that came too late.
TEST_P(BluezQuestion, AskedAsBluezAsksAndWithdrawnWhenBluezNoLongerWaits)
{
    const QuestionCase& row = GetParam();
    row.meter(m_bluez, m_device);
    ScriptedQuestion question(row.answer);
    m_stack.SetPinQuestion(&question);
    const auto stream = OnWorker([this] { return m_stack.OpenStream(kMeterAddressValue); });
    EXPECT_EQ(stream != nullptr, row.failure == ConnectFailure::None);
    EXPECT_EQ(m_stack.LastOpenFailure(), row.failure)
        << ConnectFailureName(m_stack.LastOpenFailure());
    const std::vector<PairingQuestion> asked = question.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, row.kind);
    EXPECT_EQ(asked[0].shown, row.shown);
    EXPECT_EQ(asked[0].deviceName, kMeterName);
    EXPECT_EQ(asked[0].address, kMeterAddressValue);
    if (row.kind == PairingAsk::Display) {
        EXPECT_EQ(asked[0].wait, 0ms); // BlueZ waits for no answer to a display
    } else {
        EXPECT_GT(asked[0].wait, kAgentTime - 1000ms);
        EXPECT_LE(asked[0].wait, kAgentTime);
    }
    EXPECT_EQ(question.withdrawn(asked[0]), row.withdrawn);
    // The fake's log: "METHOD dev_X /mmp/Agent[ what it showed]".
    const QString method = row.agentCall.section(QLatin1Char(' '), 0, 0);
    const QString shown = row.agentCall.section(QLatin1Char(' '), 1);
    QString call = method + QLatin1Char(' ') + kMeterNode + QStringLiteral(" /mmp/Agent");
    if (!shown.isEmpty()) {
        call += QLatin1Char(' ') + shown;
    }
    EXPECT_EQ(EventsStartingWith(m_bluez, method + QLatin1Char(' ')), QStringList{call});
    EXPECT_EQ(EventsStartingWith(m_bluez, QStringLiteral("Cancel ")),
              row.cancelled ? QStringList{QStringLiteral("Cancel /mmp/Agent")} : QStringList{});
    EXPECT_EQ(EventsStartingWith(m_bluez, QStringLiteral("AgentTimeout ")).size(),
              row.bluezTimedOut ? 1 : 0);
    EXPECT_EQ(EventsStartingWith(m_bluez, QStringLiteral("Pair ")).size(), 1);
    EXPECT_EQ(
        m_bluez.property(m_device, QStringLiteral("org.bluez.Device1"), QStringLiteral("Paired"))
            .toBool(),
        row.failure == ConnectFailure::None);
}

const auto kLegacyPin = [](FakeBluez& bluez, const QString& device) {
    bluez.setPin(device, QStringLiteral("1234"));
};
const auto kComparesPasskey = [](FakeBluez& bluez, const QString& device) {
    bluez.setSsp(device, QStringLiteral("DisplayYesNo"), 123456);
};
const auto kShowsPasskey = [](FakeBluez& bluez, const QString& device) {
    bluez.setSsp(device, QStringLiteral("DisplayOnly"), 654321);
};
const auto kTypesPasskey = [](FakeBluez& bluez, const QString& device) {
    bluez.setSsp(device, QStringLiteral("KeyboardOnly"), 42042, 0.3);
};

INSTANTIATE_TEST_SUITE_P(
    Questions, BluezQuestion,
    testing::Values(QuestionCase{"PinInTime",
                                 kLegacyPin,
                                 {"1234", 200ms},
                                 ConnectFailure::None,
                                 PairingAsk::Pin,
                                 "",
                                 false,
                                 QStringLiteral("RequestPinCode"),
                                 false,
                                 false},
                    // BlueZ fails the pairing as with a wrong PIN and tells the agent nothing.
                    QuestionCase{"PinTooSlow",
                                 kLegacyPin,
                                 {"1234", 10s},
                                 ConnectFailure::PinTimedOut,
                                 PairingAsk::Pin,
                                 "",
                                 true,
                                 QStringLiteral("RequestPinCode"),
                                 false,
                                 true},
                    QuestionCase{"RightPinAfterBluezStoppedWaiting",
                                 kLegacyPin,
                                 {"1234", 4500ms, false},
                                 ConnectFailure::PinTimedOut,
                                 PairingAsk::Pin,
                                 "",
                                 true,
                                 QStringLiteral("RequestPinCode"),
                                 false,
                                 true},
                    QuestionCase{"LinkLostWhileAsked",
                                 [](FakeBluez& bluez, const QString& device) {
                                     bluez.setPin(device, QStringLiteral("1234"));
                                     bluez.setLinkLossDuringQuestion(device, 0.3);
                                 },
                                 {"1234", 10s},
                                 ConnectFailure::PairingInterrupted,
                                 PairingAsk::Pin,
                                 "",
                                 true,
                                 QStringLiteral("RequestPinCode"),
                                 true,
                                 false},
                    QuestionCase{"PasskeyConfirmed",
                                 kComparesPasskey,
                                 {"", 200ms},
                                 ConnectFailure::None,
                                 PairingAsk::Confirm,
                                 "123456",
                                 false,
                                 QStringLiteral("RequestConfirmation 123456"),
                                 false,
                                 false},
                    QuestionCase{"PasskeyRefused",
                                 kComparesPasskey,
                                 {std::nullopt, 200ms},
                                 ConnectFailure::PinCancelled,
                                 PairingAsk::Confirm,
                                 "123456",
                                 false,
                                 QStringLiteral("RequestConfirmation 123456"),
                                 false,
                                 false},
                    // simple_agent_reply() cancels a confirmation it stopped waiting for.
                    QuestionCase{"ConfirmationTooSlow",
                                 kComparesPasskey,
                                 {"", 10s},
                                 ConnectFailure::PinTimedOut,
                                 PairingAsk::Confirm,
                                 "123456",
                                 true,
                                 QStringLiteral("RequestConfirmation 123456"),
                                 true,
                                 true},
                    QuestionCase{"PasskeyTyped",
                                 kShowsPasskey,
                                 {"654321", 200ms},
                                 ConnectFailure::None,
                                 PairingAsk::Passkey,
                                 "",
                                 false,
                                 QStringLiteral("RequestPasskey"),
                                 false,
                                 false},
                    QuestionCase{"WrongPasskey",
                                 kShowsPasskey,
                                 {"111111", 200ms},
                                 ConnectFailure::PairingRefused,
                                 PairingAsk::Passkey,
                                 "",
                                 false,
                                 QStringLiteral("RequestPasskey"),
                                 false,
                                 false},
                    QuestionCase{"PasskeyShownUntilPaired",
                                 kTypesPasskey,
                                 {},
                                 ConnectFailure::None,
                                 PairingAsk::Display,
                                 "042042",
                                 true,
                                 QStringLiteral("DisplayPasskey 42042 0"),
                                 false,
                                 false},
                    QuestionCase{"PinShownUntilPaired",
                                 [](FakeBluez& bluez, const QString& device) {
                                     bluez.setDisplayedPin(device, QStringLiteral("135790"), 0.3);
                                 },
                                 {},
                                 ConnectFailure::None,
                                 PairingAsk::Display,
                                 "135790",
                                 true,
                                 QStringLiteral("DisplayPinCode 135790"),
                                 false,
                                 false}),
    test::RowName());

TEST_F(BluezLink, WithoutAQuestionAPinIsRequired)
{
    m_bluez.setPin(m_device, QStringLiteral("0000"));
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::PinRequired);
}

// The desktop's agent was there first and is the default one: ours is asked for our pairing,
// the desktop's never, and it stays the default.
TEST_F(BluezLink, DesktopAgentIsNeverAskedAndStaysTheDefault)
{
    m_stack.UnbindBluetoothFunctions();
    const qint64 desktop = m_bluez.startAgent(QStringLiteral("9999"), true);
    ASSERT_NE(desktop, 0);
    const QString desktopDefault = m_bluez.defaultAgent();
    ASSERT_TRUE(desktopDefault.endsWith(QStringLiteral(" /test/agent")));
    bind();
    m_bluez.setPin(m_device, QStringLiteral("0000"));
    AnsweredPin question(std::string("0000"), false);
    m_stack.SetPinQuestion(&question);
    const auto stream = open();
    ASSERT_NE(stream, nullptr) << ConnectFailureName(m_stack.LastOpenFailure());
    EXPECT_EQ(question.asked().size(), 1u);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RequestPinCode ")),
              QStringList{QStringLiteral("RequestPinCode ") + kMeterNode +
                          QStringLiteral(" /mmp/Agent")});
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("RequestDefaultAgent ")).isEmpty());
    EXPECT_EQ(m_bluez.defaultAgent(), desktopDefault);
}

// With no other agent, BlueZ makes ours the default one: another program's pairing must not
// reach our operator.
TEST_F(BluezLink, QuestionsAboutOtherDevicesAreRefused)
{
    const QString phone = m_bluez.addDevice(
        QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:FF"), QStringLiteral("Phone"));
    m_bluez.setPin(phone, QStringLiteral("0000"));
    ASSERT_TRUE(m_bluez.defaultAgent().endsWith(QStringLiteral(" /mmp/Agent")));
    AnsweredPin question(std::string("0000"), false);
    m_stack.SetPinQuestion(&question);

    QDBusConnection other = QDBusConnection::connectToBus(
        QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")), QStringLiteral("other"));
    const QDBusMessage pair = other.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), phone, QStringLiteral("org.bluez.Device1"),
        QStringLiteral("Pair")));
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    EXPECT_EQ(pair.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RequestPinCode ")).size(), 1);
    EXPECT_TRUE(question.asked().empty());
}

// --- Another program's link ----------------------------------------------------------------

struct HeldCase
{
    std::string name;
    bool stack; // another BluezStack with its link open, or a bare registration

    friend void PrintTo(const HeldCase& row, std::ostream* out) { *out << row.name; }
};

class BluezHeld : public BluezLink, public testing::WithParamInterface<HeldCase>
{
};

// Another program holds the Serial Port profile: the open fails at once with the reason, and
// works once the other lets go.
TEST_P(BluezHeld, ProfileHeldByAnotherProgramUntilItLetsGo)
{
    BluezStack otherStack(kQuick);
    std::unique_ptr<LinkStream> otherLink;
    const QString otherName = QStringLiteral("other-program");
    if (GetParam().stack) {
        otherStack.BindBluetoothFunctions();
        otherLink = OnWorker([&] { return otherStack.OpenStream(kMeterAddressValue); });
        ASSERT_NE(otherLink, nullptr);
    } else {
        QDBusConnection other = QDBusConnection::connectToBus(
            QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")), otherName);
        QDBusMessage registration = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez"),
            QStringLiteral("org.bluez.ProfileManager1"), QStringLiteral("RegisterProfile"));
        registration << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/serial")))
                     << QString(BluezStack::kSerialPortUuid) << QVariantMap();
        ASSERT_EQ(other.call(registration).type(), QDBusMessage::ReplyMessage);
    }
    m_bluez.clearEvents();
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::ProfileHeld);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("ConnectProfile ")).isEmpty());

    if (GetParam().stack) {
        otherLink->Close();
    } else {
        QDBusConnection other(otherName);
        QDBusMessage release = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez"),
            QStringLiteral("org.bluez.ProfileManager1"), QStringLiteral("UnregisterProfile"));
        release << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/serial")));
        EXPECT_EQ(other.call(release).type(), QDBusMessage::ReplyMessage);
        QDBusConnection::disconnectFromBus(otherName);
    }
    auto stream = open();
    ASSERT_NE(stream, nullptr) << ConnectFailureName(m_stack.LastOpenFailure());
    ExpectPingAnswered(*stream);

    // And the other way round: the other program's turn after ours.
    if (GetParam().stack) {
        EXPECT_EQ(OnWorker([&] { return otherStack.OpenStream(kMeterAddressValue); }), nullptr);
        EXPECT_EQ(otherStack.LastOpenFailure(), ConnectFailure::ProfileHeld);
        stream->Close();
        otherLink = OnWorker([&] { return otherStack.OpenStream(kMeterAddressValue); });
        EXPECT_NE(otherLink, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Turns, BluezHeld,
                         testing::Values(HeldCase{"SecondStack", true},
                                         HeldCase{"BareRegistration", false}),
                         test::RowName());

// --- Why an open failed --------------------------------------------------------------------

struct FailureCase
{
    std::string name;
    std::function<void(FakeBluez& bluez, const QString& device)> setUp;
    ConnectFailure failure;
    bool bluezStays = true;

    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

class BluezOpenFailure : public BluezLink, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(BluezOpenFailure, FailedOpenTellsWhy)
{
    GetParam().setUp(m_bluez, m_device);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), GetParam().failure)
        << ConnectFailureName(m_stack.LastOpenFailure());
    if (GetParam().bluezStays) {
        EXPECT_TRUE(SerialPortFree()) << "the profile is let go of again";
    }
}

void Paired(FakeBluez& bluez)
{
    bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
}

FailureCase ConnectError(std::string name, const char* error, ConnectFailure failure)
{
    return {std::move(name),
            [error](FakeBluez& bluez, const QString& device) {
                bluez.setConnectError(device, QString::fromLatin1(error));
            },
            failure};
}

FailureCase PairStatus(std::string name, const char* status, ConnectFailure failure)
{
    return {std::move(name),
            [status](FakeBluez& bluez, const QString& device) {
                bluez.setPairStatus(device, QString::fromLatin1(status));
            },
            failure};
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, BluezOpenFailure,
    testing::Values(
        FailureCase{"NoSerialPortRecord",
                    [](FakeBluez& bluez, const QString& device) { bluez.setNoSerialPort(device); },
                    ConnectFailure::NoSerialPort},
        FailureCase{"PairedMeterOff",
                    [](FakeBluez& bluez, const QString& device) {
                        Paired(bluez);
                        bluez.setMeterOff(device, true);
                    },
                    ConnectFailure::NotAnswering},
        FailureCase{
            "UnpairedMeterOff",
            [](FakeBluez& bluez, const QString& device) { bluez.setMeterOff(device, true); },
            ConnectFailure::NotAnswering},
        FailureCase{"AdapterOff",
                    [](FakeBluez& bluez, const QString&) {
                        bluez.setPowered(QStringLiteral("hci0"), false);
                    },
                    ConnectFailure::AdapterOff},
        FailureCase{"BluezStopped", [](FakeBluez& bluez, const QString&) { bluez.stopCleanly(); },
                    ConnectFailure::BluetoothMissing, false},
        FailureCase{"BluezConnectingAlready",
                    [](FakeBluez& bluez, const QString&) {
                        bluez.setConnectFailures(1, QStringLiteral("InProgress"));
                    },
                    ConnectFailure::Busy},
        FailureCase{"RegistrationDroppedForGood",
                    [](FakeBluez& bluez, const QString&) {
                        bluez.setConnectFailures(2, QStringLiteral("DoesNotExist"));
                    },
                    ConnectFailure::RegistrationLost},
        FailureCase{"OtherRefusal",
                    [](FakeBluez& bluez, const QString&) {
                        bluez.setConnectFailures(1, QStringLiteral("NotSupported"));
                    },
                    ConnectFailure::Unknown},
        // The kernel's connection fails with an errno, after the pairing
        // (btd_error_bredr_conn_from_errno()).
        ConnectError("RefusedByTheMeter", "ECONNREFUSED", ConnectFailure::ConnectionRefused),
        ConnectError("ConnectionLimit", "EMLINK", ConnectFailure::ConnectionRefused),
        ConnectError("PageTimedOut", "EHOSTDOWN", ConnectFailure::NotAnswering),
        ConnectError("LinkTimedOut", "ETIMEDOUT", ConnectFailure::NotAnswering),
        ConnectError("AbortedByTheMeter", "ECONNRESET", ConnectFailure::NotAnswering),
        ConnectError("LinkDroppedWhileConnecting", "canceled", ConnectFailure::NotAnswering),
        ConnectError("AbortedByThisPc", "ECONNABORTED", ConnectFailure::BluetoothFault),
        ConnectError("LmpProtocolError", "EPROTO", ConnectFailure::BluetoothFault),
        ConnectError("SocketNotCreated", "EIO", ConnectFailure::BluetoothFault),
        ConnectError("BadSocket", "EBADFD", ConnectFailure::BluetoothFault),
        ConnectError("MemoryAllocation", "ENOMEM", ConnectFailure::BluetoothFault),
        ConnectError("InvalidArgument", "EINVAL", ConnectFailure::BluetoothFault),
        // A meter paired before: its services are resolved on the first ConnectProfile.
        FailureCase{"ServiceDiscoveryNotStarted",
                    [](FakeBluez& bluez, const QString& device) {
                        Paired(bluez);
                        bluez.setConnectError(device, QStringLiteral("sdp-search"));
                    },
                    ConnectFailure::BluetoothFault},
        ConnectError("NotSupported", "EOPNOTSUPP", ConnectFailure::NoSerialPort),
        ConnectError("RecordWithoutChannel", "ENOPROTOOPT", ConnectFailure::NoSerialPort),
        ConnectError("AlreadyConnected", "EALREADY", ConnectFailure::Busy),
        ConnectError("ControllerBusy", "EBUSY", ConnectFailure::Busy),
        ConnectError("AdapterUnreachable", "EHOSTUNREACH", ConnectFailure::AdapterOff),
        ConnectError("AuthenticationFailed", "EACCES", ConnectFailure::PairingRefused),
        // The kernel's pairing ends with a MGMT status (new_authentication_return()), or the
        // link drops during the service discovery after a pairing without a stored key.
        PairStatus("PairingTimedOut", "TIMEOUT", ConnectFailure::PairingInterrupted),
        PairStatus("PairingCanceled", "CANCELLED", ConnectFailure::PairingInterrupted),
        PairStatus("MeterLeftMidPairing", "DISCONNECTED", ConnectFailure::PairingInterrupted),
        PairStatus("MeterOutOfResources", "NO_RESOURCES", ConnectFailure::PairingInterrupted),
        PairStatus("PairingNotKept", "not-kept", ConnectFailure::PairingInterrupted),
        PairStatus("PairingRejected", "REJECTED", ConnectFailure::PairingRefused),
        PairStatus("RepeatedAttempts", "BUSY", ConnectFailure::PairingRefused),
        PairStatus("PairPageTimeout", "CONNECT_FAILED", ConnectFailure::NotAnswering)),
    test::RowName());

// The meter was reset, or paired with another PC, while this PC keeps the old pairing: the
// open says so, and once the pairing is removed the meter is found again and paired anew.
TEST_F(BluezLink, PairingTheMeterLostIsToldAndOnceRemovedTheMeterPairsAnew)
{
    m_bluez.setPin(m_device, QStringLiteral("1234"));
    Paired(m_bluez);
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    m_bluez.setKeyLost(m_device);
    AnsweredPin question(std::string("1234"), false);
    m_stack.SetPinQuestion(&question);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::PairingLost)
        << ConnectFailureName(m_stack.LastOpenFailure());
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("Pair ")).isEmpty());
    EXPECT_TRUE(question.asked().empty());
    EXPECT_TRUE(SerialPortFree()) << "the profile is let go of again";

    EXPECT_EQ(OnWorker([this] { return m_stack.RemovePairing(kMeterAddressValue); }),
              PairingRemoval::Removed);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RemoveDevice ")),
              QStringList{QStringLiteral("RemoveDevice hci0 ") + kMeterNode});
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("CancelPairing ")).isEmpty());
    // Gone until a search finds it again.
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::NotAnswering);
    const DeviceSearch found = search(true, 3);
    ASSERT_TRUE(found.found);
    EXPECT_FALSE(found.remembered);
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    EXPECT_EQ(question.asked().size(), 1U);
}

struct RemovalCase
{
    std::string name;
    std::function<void(FakeBluez& bluez)> setUp;
    BluetoothAddress address;
    PairingRemoval removal;

    friend void PrintTo(const RemovalCase& row, std::ostream* out) { *out << row.name; }
};

class BluezRemoval : public BluezLink, public testing::WithParamInterface<RemovalCase>
{
};

TEST_P(BluezRemoval, RemovePairingSaysWhatBecameOfIt)
{
    GetParam().setUp(m_bluez);
    const BluetoothAddress address = GetParam().address;
    EXPECT_EQ(OnWorker([&] { return m_stack.RemovePairing(address); }), GetParam().removal);
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, BluezRemoval,
    testing::Values(RemovalCase{"PairedMeter", Paired, kMeterAddressValue, PairingRemoval::Removed},
                    RemovalCase{"UnknownAddress", Paired, BluetoothAddress{0x001A7DDA7199},
                                PairingRemoval::UnknownDevice},
                    RemovalCase{"RadioOff",
                                [](FakeBluez& bluez) {
                                    Paired(bluez);
                                    bluez.setPowered(QStringLiteral("hci0"), false);
                                },
                                kMeterAddressValue, PairingRemoval::Failed}),
    test::RowName());

TEST_F(BluezLink, UnknownAddressOpensNothing)
{
    EXPECT_EQ(open(BluetoothAddress(0x0000DEADBEEF)), nullptr);
    EXPECT_EQ(m_stack.LastOpenFailure(), ConnectFailure::NotAnswering);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("ConnectProfile ")).isEmpty());
}

// --- BlueZ's life --------------------------------------------------------------------------

TEST_F(BluezLink, RestartedBluezGetsAgentAndOpenLinksProfileRegisteredAgain)
{
    auto first = open();
    ASSERT_NE(first, nullptr);
    const QString before = m_bluez.owner();
    m_bluez.restart();
    ASSERT_NE(m_bluez.owner(), before);
    // BlueZ only held a copy of the socket: the open link lives on.
    ExpectPingAnswered(*first);

    // Registered again as soon as BlueZ is back, before any link is asked for.
    ASSERT_TRUE(WaitForEvent(m_bluez, QStringLiteral("RegisterProfile "), 2));
    ASSERT_TRUE(WaitForEvent(m_bluez, QStringLiteral("RegisterAgent /mmp/Agent")));
    EXPECT_FALSE(m_bluez.profileOwner(kSerialPort).first.isEmpty());
    first->Close();
    EXPECT_TRUE(m_bluez.events().endsWith(QStringLiteral("UnregisterProfile")));

    // The new BlueZ's NewConnection is taken: its caller owns org.bluez now.
    m_bluez.clearEvents();
    const auto second = open();
    ASSERT_NE(second, nullptr);
    ExpectPingAnswered(*second);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("ConnectProfile ")).size(), 1);
}

TEST_F(BluezLink, RestartedBluezWithoutALinkGetsOnlyTheAgentAgain)
{
    open(); // the stream closes at once
    m_bluez.restart();
    ASSERT_TRUE(WaitForEvent(m_bluez, QStringLiteral("RegisterAgent /mmp/Agent")));
    QThread::msleep(200);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 1);
}

struct ForgottenCase
{
    std::string name;
    QString error; // ConnectProfile's answer for a profile nobody registered
    bool opens;
    QStringList events; // from the first ConnectProfile on, without the device and UUID
                        // (the tail of each event)

    friend void PrintTo(const ForgottenCase& row, std::ostream* out) { *out << row.name; }
};

class BluezForgotten : public BluezLink, public testing::WithParamInterface<ForgottenCase>
{
};

// BlueZ drops the registration while ConnectProfile is on its way, without telling: registering
// anew earns one more try.
TEST_P(BluezForgotten, DroppedRegistrationIsMadeAgainAndTriedOnceMore)
{
    Paired(m_bluez);
    m_bluez.setConnectDelay(0.5);
    m_bluez.clearEvents();
    std::unique_ptr<LinkStream> stream;
    std::thread worker([&] { stream = m_stack.OpenStream(kMeterAddressValue); });
    EXPECT_TRUE(WaitForEvent(m_bluez, QStringLiteral("ConnectProfile ")));
    m_bluez.forgetProfiles(GetParam().error);
    m_bluez.setConnectDelay(0);
    worker.join();
    EXPECT_EQ(stream != nullptr, GetParam().opens) << ConnectFailureName(m_stack.LastOpenFailure());
    if (stream) {
        ExpectPingAnswered(*stream);
    }
    QStringList events;
    for (const QString& event : m_bluez.events()) {
        events << event.section(QLatin1Char(' '), 0, 0);
    }
    EXPECT_EQ(events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Restart, BluezForgotten,
    testing::Values(
        ForgottenCase{"DoesNotExist",
                      QStringLiteral("DoesNotExist"),
                      true,
                      {QStringLiteral("RegisterProfile"), QStringLiteral("ConnectProfile"),
                       QStringLiteral("ForgetProfiles"), QStringLiteral("RegisterProfile"),
                       QStringLiteral("ConnectProfile"), QStringLiteral("NewConnection")}},
        // What bluetoothd 5.66 answers (connect_profiles() finds no service of the UUID): the
        // meter's records hold the Serial Port, so the registration was what went missing.
        ForgottenCase{"NotAvailable",
                      QStringLiteral("NotAvailable"),
                      true,
                      {QStringLiteral("RegisterProfile"), QStringLiteral("ConnectProfile"),
                       QStringLiteral("ForgetProfiles"), QStringLiteral("RegisterProfile"),
                       QStringLiteral("ConnectProfile"), QStringLiteral("NewConnection")}}),
    test::RowName());

// A ConnectProfile that outlives its time-out leaves nothing behind that would block the next.
TEST(BluezLinkTimeOut, ConnectProfileTimedOutDoesNotBlockTheNextOpen)
{
    FakeBluez bluez;
    bluez.addAdapter(QStringLiteral("hci0"));
    bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    BluezStack stack({50ms, 300ms});
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());

    bluez.setConnectDelay(1.5);
    EXPECT_EQ(OnWorker([&] { return stack.OpenStream(kMeterAddressValue); }), nullptr);
    // The bus's NoReply of our own time-out: BlueZ is there, only slow.
    EXPECT_EQ(stack.LastOpenFailure(), ConnectFailure::BluetoothSlow)
        << ConnectFailureName(stack.LastOpenFailure());
    // BlueZ goes on connecting meanwhile, and finds the profile gone.
    QThread::msleep(2000);
    bluez.setConnectDelay(0);
    const auto stream = OnWorker([&] { return stack.OpenStream(kMeterAddressValue); });
    ASSERT_NE(stream, nullptr);
    const std::uint8_t ping = 0x14;
    ASSERT_TRUE(stream->Send(&ping, 1));
    ASSERT_EQ(stream->WaitReadable(kReplyWait), LinkStream::Wait::Readable);
    std::uint8_t reply = 0;
    EXPECT_EQ(stream->Receive(&reply, 1), 1);
}

// --- A BlueZ that does not answer ----------------------------------------------------------

// BlueZ stopped (as under a debugger, or stuck in a driver): its name stays on the bus, but no
// call gets an answer. The main thread's calls to it must not hold the window longer than their
// bound each.
class BluezHung : public testing::Test
{
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override
    {
        ASSERT_TRUE(m_bluez.running());
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    }
    void TearDown() override { m_bluez.resume(); }

    // How long the call took on this (the main) thread.
    template <class Call> static Clock::duration Timed(Call call)
    {
        const auto start = Clock::now();
        call();
        return Clock::now() - start;
    }

    FakeBluez m_bluez;
};

TEST_F(BluezHung, BindingCloseAndUnbindingReturnWithinTheBound)
{
    constexpr auto kBound = 300ms;
    // Far below QtDBus's own 25 s, far above the bound on a loaded machine.
    constexpr auto kMost = kBound + 4s;
    BluezStack stack({50ms, 30s, kBound});
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());
    auto stream = OnWorker([&] { return stack.OpenStream(kMeterAddressValue); });
    ASSERT_NE(stream, nullptr); // the profile is registered and a link is open

    m_bluez.hang();
    EXPECT_LT(Timed([&] { stream->Close(); }), kMost);                  // DisconnectProfile
    EXPECT_LT(Timed([&] { stack.UnbindBluetoothFunctions(); }), kMost); // UnregisterProfile

    BluezStack other({50ms, 30s, kBound});
    EXPECT_LT(Timed([&] { other.BindBluetoothFunctions(); }), kMost);
    EXPECT_TRUE(other.BluetoothBound());
    EXPECT_LT(Timed([&] { other.UnbindBluetoothFunctions(); }), kMost);
}

TEST_F(BluezHung, UnbindingWaitsThreeSecondsByDefault)
{
    BluezStack stack;
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());
    ASSERT_NE(OnWorker([&] { return stack.OpenStream(kMeterAddressValue); }), nullptr);
    m_bluez.hang();
    const auto took = Timed([&] { stack.UnbindBluetoothFunctions(); });
    // QtDBus times the wait with a coarse timer, which may end it up to 5 % early.
    EXPECT_GE(took, 2700ms);
    EXPECT_LT(took, 3s + 4s);
    EXPECT_EQ(BluezTimings{}.mainThreadCall, 3s);
}

} // namespace
} // namespace mmp
