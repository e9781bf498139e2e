#include "platform/bluez/bluezstack.h"
#include "tests/support/fakebluez.h"
#include "tests/support/testnames.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QThread>
#include <array>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace mmp {
namespace {

using namespace std::chrono_literals;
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

class BluezStackTest : public testing::Test
{
protected:
    void bind()
    {
        ASSERT_TRUE(m_bluez.running());
        m_stack.BindBluetoothFunctions();
        ASSERT_TRUE(m_stack.BluetoothBound());
    }
    DeviceSearch find()
    {
        return OnWorker([this] { return m_stack.FindDevice(kMeterName); });
    }
    std::unique_ptr<LinkStream> open(BluetoothAddress address = kMeterAddressValue)
    {
        return OnWorker([this, address] { return m_stack.OpenStream(address); });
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

// --- Order of radios and devices -----------------------------------------------------------

TEST_F(BluezStackTest, MeterOnSecondRadioFoundAfterTheFirstRadioWasSearched)
{
    m_bluez.addAdapter(QStringLiteral("hci0"));
    m_bluez.addAdapter(QStringLiteral("hci1"));
    m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("10:00:00:00:00:01"),
                      QStringLiteral("Velmor-DLMX20K"));
    m_bluez.addDevice(QStringLiteral("hci0"), QStringLiteral("10:00:00:00:00:02"),
                      QStringLiteral("Phone"));
    m_bluez.addDevice(QStringLiteral("hci1"), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                      QString::fromUtf8(kMeterName));
    bind();
    m_bluez.clearEvents();
    const DeviceSearch search = find();
    EXPECT_TRUE(search.found);
    EXPECT_TRUE(search.radioFound);
    EXPECT_EQ(search.address, BluetoothAddress(0xAABBCCDDEEFFu));
    const QStringList expected{
        QStringLiteral("Set hci0 Discoverable 1"),
        QStringLiteral("Set hci1 Discoverable 1"),
        QStringLiteral("SetDiscoveryFilter hci0 Transport=bredr"),
        QStringLiteral("StartDiscovery hci0"),
        QStringLiteral("StopDiscovery hci0"),
        QStringLiteral("SetDiscoveryFilter hci1 Transport=bredr"),
        QStringLiteral("StartDiscovery hci1"),
        QStringLiteral("StopDiscovery hci1"),
    };
    EXPECT_EQ(m_bluez.events(), expected);
}

TEST_F(BluezStackTest, FirstMeterInBluezOrderWinsAndLaterRadiosAreNotSearched)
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
    EXPECT_EQ(search.address, BluetoothAddress(0x220000000002u));
    EXPECT_FALSE(m_bluez.events().contains(QStringLiteral("StartDiscovery hci1")));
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

TEST(BluezDefaults, InquiryLastsThreePointEightFourSecondsPerRadio)
{
    FakeBluez bluez;
    bluez.addAdapter(QStringLiteral("hci0"));
    BluezStack stack;
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(OnWorker([&] { return stack.FindDevice(kMeterName); }).radioFound);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3840ms);
    EXPECT_EQ(BluezTimings{}.connectProfile, 60s);
}

// --- The link ------------------------------------------------------------------------------

class BluezLink : public BluezStackTest
{
protected:
    void SetUp() override
    {
        m_bluez.addAdapter(QStringLiteral("hci0"));
        m_device =
            m_bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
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

    QStringList eventsStartingWith(const QString& prefix)
    {
        QStringList found;
        for (const QString& event : m_bluez.events()) {
            if (event.startsWith(prefix)) {
                found << event;
            }
        }
        return found;
    }

    QString m_device;
};

TEST_F(BluezLink, OpenRegistersSerialPortClientAndHandsOverTheSocket)
{
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    const QStringList expected{
        QStringLiteral("RegisterProfile ") + kSerialPort + QStringLiteral(" Role=client"),
        QStringLiteral("ConnectProfile ") + kMeterNode + QLatin1Char(' ') + kSerialPort,
        QStringLiteral("NewConnection ") + kMeterNode,
    };
    EXPECT_EQ(m_bluez.events(), expected);
}

TEST_F(BluezLink, CloseDisconnectsTheProfileAndTheNextOpenGetsANewSocket)
{
    auto first = open();
    ASSERT_NE(first, nullptr);
    ExpectPingAnswered(*first);
    first->Close();
    first->Close();
    EXPECT_EQ(eventsStartingWith(QStringLiteral("DisconnectProfile ")),
              QStringList{QStringLiteral("DisconnectProfile ") + kMeterNode + QLatin1Char(' ') +
                          kSerialPort});

    const auto second = open();
    ASSERT_NE(second, nullptr);
    ExpectPingAnswered(*second);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("NewConnection ")).size(), 2);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 1);

    m_stack.UnbindBluetoothFunctions();
    EXPECT_EQ(m_bluez.events().last(), QStringLiteral("UnregisterProfile"));
}

TEST_F(BluezLink, ProfileRefusesCallsFromAnyoneButBluez)
{
    auto first = open(); // registers the profile
    ASSERT_NE(first, nullptr);
    first->Close();
    const auto [owner, path] = m_bluez.profileOwner(kSerialPort);
    ASSERT_FALSE(owner.isEmpty());

    // Another peer on the bus offers the link a socket of its own, and asks it to let go.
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
    QDBusMessage release = QDBusMessage::createMethodCall(
        owner, path, QStringLiteral("org.bluez.Profile1"), QStringLiteral("Release"));
    EXPECT_EQ(impostor.call(release).type(), QDBusMessage::ErrorMessage);
    ::close(pair[0]);
    ::close(pair[1]);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));

    // The link still gets BlueZ's socket, and the registration stands.
    const auto second = open();
    ASSERT_NE(second, nullptr);
    ExpectPingAnswered(*second);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 1);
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

TEST_F(BluezLink, FailedConnectsLeaveNothingOpenOrRegisteredTwice)
{
    m_bluez.setConnectFailures(2);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(open(), nullptr);
    const auto stream = open();
    ASSERT_NE(stream, nullptr);
    ExpectPingAnswered(*stream);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 1);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("ConnectProfile ")).size(), 3);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("NewConnection ")).size(), 1);
}

// --- BlueZ's life --------------------------------------------------------------------------

TEST_F(BluezLink, RestartedBluezGetsTheProfileRegisteredAgain)
{
    auto first = open();
    ASSERT_NE(first, nullptr);
    const QString before = m_bluez.owner();
    m_bluez.restart();
    ASSERT_NE(m_bluez.owner(), before);
    // BlueZ only held a copy of the socket: the open link lives on.
    ExpectPingAnswered(*first);

    // Registered again as soon as BlueZ is back, before any link is asked for.
    const QDeadlineTimer deadline(10'000);
    while (eventsStartingWith(QStringLiteral("RegisterProfile ")).size() < 2 &&
           !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    ASSERT_EQ(eventsStartingWith(QStringLiteral("RegisterProfile ")).size(), 2);
    EXPECT_FALSE(m_bluez.profileOwner(kSerialPort).first.isEmpty());
    first->Close();

    // The new BlueZ's NewConnection is taken: its caller owns org.bluez now.
    m_bluez.clearEvents();
    const auto second = open();
    ASSERT_NE(second, nullptr);
    ExpectPingAnswered(*second);
    EXPECT_EQ(eventsStartingWith(QStringLiteral("ConnectProfile ")).size(), 1);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("RegisterProfile ")).isEmpty());
}

struct ForgottenCase
{
    std::string name;
    bool forgotten; // BlueZ dropped the registration without telling, or still holds it
    QString error;  // ConnectProfile's answer
    bool opens;
    QStringList events; // from the first ConnectProfile on, without the device and UUID
                        // (the tail of each event)

    friend void PrintTo(const ForgottenCase& row, std::ostream* out) { *out << row.name; }
};

class BluezForgotten : public BluezLink, public testing::WithParamInterface<ForgottenCase>
{
};

// A BlueZ whose restart went unseen answers ConnectProfile as for any profile nobody
// registered: the stack registers again and, when that was a new registration, tries once more.
TEST_P(BluezForgotten, UnknownProfileIsRegisteredAgainAndTriedOnceMore)
{
    open(); // registers; the stream closes at once
    if (GetParam().forgotten) {
        m_bluez.forgetProfiles(GetParam().error);
    } else {
        m_bluez.setConnectFailures(1, GetParam().error);
    }
    m_bluez.clearEvents();
    const auto stream = open();
    EXPECT_EQ(stream != nullptr, GetParam().opens);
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
        ForgottenCase{"ForgottenDoesNotExist",
                      true,
                      QStringLiteral("DoesNotExist"),
                      true,
                      {QStringLiteral("ConnectProfile"), QStringLiteral("RegisterProfile"),
                       QStringLiteral("ConnectProfile"), QStringLiteral("NewConnection")}},
        ForgottenCase{"ForgottenNotAvailable",
                      true,
                      QStringLiteral("NotAvailable"),
                      true,
                      {QStringLiteral("ConnectProfile"), QStringLiteral("RegisterProfile"),
                       QStringLiteral("ConnectProfile"), QStringLiteral("NewConnection")}},
        // BlueZ still knew the profile: no second try, and the link fails as before.
        ForgottenCase{"StillRegisteredNotAvailable",
                      false,
                      QStringLiteral("NotAvailable"),
                      false,
                      {QStringLiteral("ConnectProfile"), QStringLiteral("RegisterProfile"),
                       QStringLiteral("DisconnectProfile")}},
        // Any other refusal is no sign of a lost registration.
        ForgottenCase{"OtherRefusal",
                      false,
                      QStringLiteral("Failed"),
                      false,
                      {QStringLiteral("ConnectProfile"), QStringLiteral("DisconnectProfile")}}),
    test::RowName());

TEST_F(BluezLink, UnknownAddressOpensNothing)
{
    EXPECT_EQ(open(BluetoothAddress(0x0000DEADBEEF)), nullptr);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("ConnectProfile ")).isEmpty());
}

TEST(BluezLinkTimeOut, SocketArrivingAfterTheTimeOutIsNotUsedAndDoesNotBlockTheNextOpen)
{
    FakeBluez bluez;
    bluez.addAdapter(QStringLiteral("hci0"));
    bluez.addDevice(QStringLiteral("hci0"), kMeterAddress, QString::fromUtf8(kMeterName));
    BluezStack stack({50ms, 300ms});
    stack.BindBluetoothFunctions();
    ASSERT_TRUE(stack.BluetoothBound());

    bluez.setConnectDelay(1.5);
    EXPECT_EQ(OnWorker([&] { return stack.OpenStream(kMeterAddressValue); }), nullptr);
    // BlueZ goes on connecting and hands the socket over late.
    const QDeadlineTimer deadline(20'000);
    while (!bluez.events().contains(QStringLiteral("NewConnection ") + kMeterNode) &&
           !deadline.hasExpired()) {
        QThread::msleep(50);
    }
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
