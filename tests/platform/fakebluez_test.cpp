// The fake BlueZ against bluetoothd 5.66: what the program's own tests rely on but cannot easily
// reach, checked from the outside as other programs on the bus see it (a second and a third
// client with their own profile and agent objects).

#include "tests/support/fakebluez.h"
#include "tests/support/testnames.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace mmp {
namespace {

using namespace std::chrono_literals;
using test::FakeBluez;

const QString kSerialPort = QStringLiteral("00001101-0000-1000-8000-00805f9b34fb");
const QString kMeterAddress = QStringLiteral("00:1A:7D:DA:71:13");
const QString kOtherAddress = QStringLiteral("00:1A:7D:DA:71:14");
const QString kProfilePath = QStringLiteral("/test/profile");
const QString kOwnAgentPath = QStringLiteral("/test/own");
const QString kDesktopAgentPath = QStringLiteral("/test/agent"); // FakeBluez::startAgent's
const QString kDevice = QStringLiteral("org.bluez.Device1");
const QString kAdapter = QStringLiteral("org.bluez.Adapter1");
const QString kHci0 = QStringLiteral("/org/bluez/hci0");
constexpr std::uint8_t kPing = 0x14; // the meter answers with the same byte

// Runs this thread's events (BlueZ's calls to the peers' objects, the signals they watch) until
// done() or the time is up.
bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds most = 10s)
{
    const QDeadlineTimer deadline(most);
    QEventLoop loop;
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTimer::singleShot(5ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void ServeFor(std::chrono::milliseconds time)
{
    ServeUntil([] { return false; }, time);
}

// "Error.Name message", or "" for an answer.
QString Outcome(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return reply.errorName().section(QLatin1Char('.'), -1) + QLatin1Char(' ') +
               reply.errorMessage();
    }
    return {};
}

// Whether the meter still answers a ping over this copy of the link's socket.
bool PingAnswered(int fd)
{
    if (::send(fd, &kPing, 1, MSG_NOSIGNAL) != 1) {
        return false;
    }
    pollfd readable{fd, POLLIN, 0};
    std::uint8_t reply = 0;
    return ::poll(&readable, 1, 5000) == 1 && ::recv(fd, &reply, 1, 0) == 1 && reply == kPing;
}

// Whether the link's socket hung up (its peer or the radio ended it) by now.
bool HungUp(int fd)
{
    pollfd state{fd, POLLIN, 0};
    if (::poll(&state, 1, 0) != 1) {
        return false;
    }
    std::uint8_t byte = 0;
    return (state.revents & POLLHUP) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class Peer;

// BlueZ's callbacks to a peer's objects (Profile1, Agent1), without a meta-object of their own.
class Callee : public QDBusVirtualObject
{
public:
    explicit Callee(Peer& peer) : m_peer(peer) {}
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString&) const override { return {}; }

private:
    Peer& m_peer;
};

// Another program on the bus: a connection of its own, whose Profile1 and Agent1 objects note
// what BlueZ asks them and answer as the test set them; and the signals it watches.
class Peer : public QObject
{
    Q_OBJECT

public:
    explicit Peer(const QString& name)
        : m_name(name), m_bus(QDBusConnection::connectToBus(
                            qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"), name))
    {
    }
    ~Peer() override { leave(); }

    QString uniqueName() const { return m_bus.baseService(); }

    // The program ends: its connection goes, and with it its name.
    void leave()
    {
        if (m_bus.isConnected()) {
            for (const QString& path : m_served) {
                m_bus.unregisterObject(path);
            }
            QDBusConnection::disconnectFromBus(m_name);
        }
        m_bus = QDBusConnection(QString());
    }

    // Serves this thread's events while it waits: BlueZ may call back before it answers.
    // (Not QDBus::BlockWithGui: it misses a reply that comes before it starts to wait.)
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {})
    {
        const QDBusPendingCall pending = callLater(path, interface, method, arguments);
        ServeUntil([&] { return pending.isFinished(); }, 60s);
        return pending.reply();
    }
    QDBusPendingCall callLater(const QString& path, const QString& interface, const QString& method,
                               const QVariantList& arguments = {})
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path, interface, method);
        message.setArguments(arguments);
        return m_bus.asyncCall(message);
    }

    QString registerProfile(const QString& path = kProfilePath, const QString& uuid = kSerialPort)
    {
        serve(path);
        return Outcome(call(QStringLiteral("/org/bluez"),
                            QStringLiteral("org.bluez.ProfileManager1"),
                            QStringLiteral("RegisterProfile"),
                            {QVariant::fromValue(QDBusObjectPath(path)), uuid,
                             QVariantMap{{QStringLiteral("Role"), QStringLiteral("client")}}}));
    }
    QString agentManager(const QString& method, const QString& path, const QVariantList& more = {})
    {
        serve(path);
        return Outcome(call(QStringLiteral("/org/bluez"), QStringLiteral("org.bluez.AgentManager1"),
                            method,
                            QVariantList{QVariant::fromValue(QDBusObjectPath(path))} + more));
    }
    QString device(const QString& device, const QString& method, const QVariantList& arguments = {})
    {
        return Outcome(call(device, kDevice, method, arguments));
    }

    void watchProperties(const QString& path)
    {
        m_bus.connect(QStringLiteral("org.bluez"), path,
                      QStringLiteral("org.freedesktop.DBus.Properties"),
                      QStringLiteral("PropertiesChanged"), this, SLOT(noteSignal(QDBusMessage)));
    }
    void watchBluezOnTheBus()
    {
        m_bus.connect(QStringLiteral("org.freedesktop.DBus"),
                      QStringLiteral("/org/freedesktop/DBus"),
                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"),
                      this, SLOT(noteSignal(QDBusMessage)));
    }
    void watchRemovals()
    {
        m_bus.connect(QStringLiteral("org.bluez"), QStringLiteral("/"),
                      QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                      QStringLiteral("InterfacesRemoved"), this, SLOT(noteSignal(QDBusMessage)));
    }

    // Called by BlueZ: noted in the log as "Member path-or-device" and answered.
    bool answer(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const QString device = message.arguments().value(0).value<QDBusObjectPath>().path().section(
            QLatin1Char('/'), -1);
        if (onCall) {
            onCall(message);
        }
        QDBusMessage reply = message.createReply();
        if (member == QLatin1String("NewConnection")) {
            sockets.push_back(message.arguments().value(1).value<QDBusUnixFileDescriptor>());
            log << member + QLatin1Char(' ') + device;
        } else if (member == QLatin1String("RequestDisconnection") ||
                   member == QLatin1String("RequestPinCode")) {
            log << member + QLatin1Char(' ') + device;
            if (member == QLatin1String("RequestPinCode")) {
                reply = pin.isEmpty()
                            ? message.createErrorReply(QStringLiteral("org.bluez.Error.Rejected"),
                                                       QStringLiteral("Rejected"))
                            : message.createReply(pin);
            }
        } else if (member == QLatin1String("Release") || member == QLatin1String("Cancel")) {
            log << member + QLatin1Char(' ') + message.path();
        } else {
            return false;
        }
        if (message.isReplyRequired()) {
            connection.send(reply);
        }
        return true;
    }

    QStringList log;                              // what BlueZ asked and what was signalled
    QString pin;                                  // RequestPinCode's answer; empty: Rejected
    std::vector<QDBusUnixFileDescriptor> sockets; // from NewConnection
    std::function<void(const QDBusMessage&)> onCall;

public slots:
    void noteSignal(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (message.member() == QLatin1String("NameOwnerChanged")) {
            if (arguments.value(0).toString() == QLatin1String("org.bluez") &&
                arguments.value(2).toString().isEmpty()) {
                log << QStringLiteral("org.bluez left the bus");
            }
        } else if (message.member() == QLatin1String("InterfacesRemoved")) {
            log << QStringLiteral("InterfacesRemoved ") +
                       arguments.value(0).value<QDBusObjectPath>().path().section(QLatin1Char('/'),
                                                                                  -1);
        } else {
            const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.value(1));
            for (auto property = changed.begin(); property != changed.end(); ++property) {
                log << QStringLiteral("%1 %2=%3")
                           .arg(message.path().section(QLatin1Char('/'), -1), property.key(),
                                property.value().toString());
            }
        }
    }

private:
    void serve(const QString& path)
    {
        if (!m_served.contains(path)) {
            m_bus.registerVirtualObject(path, &m_callee);
            m_served << path;
        }
    }

    QString m_name;
    QDBusConnection m_bus;
    Callee m_callee{*this};
    QStringList m_served;
};

bool Callee::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    return m_peer.answer(message, connection);
}

class FakeBluezTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bluez.running());
        m_meter = m_bluez.addMeter();
    }

    QStringList eventsStartingWith(const QString& prefix)
    {
        return m_bluez.events().filter(QRegularExpression(QLatin1Char('^') + prefix));
    }
    QVariantMap objectsProperties(const QString& path)
    {
        return qdbus_cast<QVariantMap>(m_a.call(path,
                                                QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("GetAll"), {kDevice})
                                           .arguments()
                                           .value(0));
    }
    bool exists(const QString& path)
    {
        return m_a.call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                        QStringLiteral("GetAll"), {kDevice})
                   .type() == QDBusMessage::ReplyMessage;
    }
    // The first peer's Serial Port link to the meter, as a program opens it.
    int openLink()
    {
        EXPECT_EQ(m_a.registerProfile(), QString());
        EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}), QString());
        return m_a.sockets.empty() ? -1 : m_a.sockets.back().fileDescriptor();
    }
    // Another program's agent as the default one, and the first peer's own, each answering
    // with its PIN when given; the caller returns when this failed.
    void startAgents(const std::optional<QString>& desktopAgent,
                     const std::optional<QString>& ownAgent)
    {
        if (desktopAgent) {
            ASSERT_NE(m_bluez.startAgent(*desktopAgent, true), 0);
        }
        if (ownAgent) {
            m_a.pin = *ownAgent;
            ASSERT_EQ(m_a.agentManager(QStringLiteral("RegisterAgent"), kOwnAgentPath,
                                       {QStringLiteral("KeyboardDisplay")}),
                      QString());
        }
    }

    FakeBluez m_bluez;
    QString m_meter;
    Peer m_a{QStringLiteral("peer-a")};
    Peer m_b{QStringLiteral("peer-b")};
};

// --- Profiles ------------------------------------------------------------------------------

struct RegistrationCase
{
    std::string name;
    bool sameClient; // the second registration comes from the first one's connection
    QString path;
    QString uuid;
    QString outcome;

    friend void PrintTo(const RegistrationCase& row, std::ostream* out) { *out << row.name; }
};

class FakeBluezRegistration : public FakeBluezTest,
                              public testing::WithParamInterface<RegistrationCase>
{
};

TEST_P(FakeBluezRegistration, OnlyTheSameSenderAndPathIsAlreadyRegistered)
{
    ASSERT_EQ(m_a.registerProfile(), QString());
    Peer& second = GetParam().sameClient ? m_a : m_b;
    EXPECT_EQ(second.registerProfile(GetParam().path, GetParam().uuid), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FakeBluezRegistration,
    testing::Values(RegistrationCase{"SameSenderSamePath", true, kProfilePath, kSerialPort,
                                     QStringLiteral("AlreadyExists Already Exists")},
                    RegistrationCase{"SameSenderOtherPath", true, QStringLiteral("/test/second"),
                                     kSerialPort,
                                     QStringLiteral("NotPermitted UUID already registered")},
                    RegistrationCase{"OtherSender", false, kProfilePath, kSerialPort,
                                     QStringLiteral("NotPermitted UUID already registered")},
                    RegistrationCase{"OtherSenderOtherUuid", false, kProfilePath,
                                     QStringLiteral("00001103-0000-1000-8000-00805f9b34fb"),
                                     QString()}),
    test::RowName());

// bluetoothd closes its own copy of the socket; the link lives on with the owner's copy, so a
// program that only lost its bus connection keeps its link, and one that ended loses it.
TEST_F(FakeBluezTest, ProfileOfAClientThatLeftTheBusIsGoneAndOnlyBluezsCopyClosed)
{
    const int link = openLink();
    ASSERT_GE(link, 0);
    m_a.leave();
    ASSERT_TRUE(ServeUntil([&] { return m_b.registerProfile().isEmpty(); }));
    EXPECT_TRUE(PingAnswered(link));
}

TEST_F(FakeBluezTest, DisconnectProfileAsksTheProfileAndClosesOnlyBluezsCopy)
{
    const int link = openLink();
    ASSERT_GE(link, 0);
    m_bluez.disconnectProfile(m_meter);
    EXPECT_EQ(m_a.log.filter(QStringLiteral("RequestDisconnection")),
              QStringList{QStringLiteral("RequestDisconnection dev_00_1A_7D_DA_71_13")});
    EXPECT_TRUE(PingAnswered(link)); // half-open until the profile lets go of its copy

    // Nothing connected any more: answered at once, without asking the profile.
    m_bluez.disconnectProfile(m_meter);
    EXPECT_EQ(m_a.log.filter(QStringLiteral("RequestDisconnection")).size(), 1);
}

// --- Agents --------------------------------------------------------------------------------

TEST_F(FakeBluezTest, FirstAgentIsTheDefaultUntilAnotherAsksAndTheNextTakesOverWhenItGoes)
{
    const auto agentOf = [](const Peer& peer, const QString& path) {
        return peer.uniqueName() + QLatin1Char(' ') + path;
    };
    EXPECT_EQ(m_bluez.defaultAgent(), QString());
    EXPECT_EQ(m_a.agentManager(QStringLiteral("RequestDefaultAgent"), kOwnAgentPath),
              QStringLiteral("DoesNotExist Does Not Exist"));

    ASSERT_EQ(m_a.agentManager(QStringLiteral("RegisterAgent"), kOwnAgentPath,
                               {QStringLiteral("KeyboardDisplay")}),
              QString());
    EXPECT_EQ(m_a.agentManager(QStringLiteral("RegisterAgent"), QStringLiteral("/test/more"),
                               {QStringLiteral("KeyboardDisplay")}),
              QStringLiteral("AlreadyExists Already Exists"));
    ASSERT_EQ(m_b.agentManager(QStringLiteral("RegisterAgent"), kOwnAgentPath, {QString()}),
              QString());
    EXPECT_EQ(m_bluez.defaultAgent(), agentOf(m_a, kOwnAgentPath)); // the later one queues

    ASSERT_EQ(m_b.agentManager(QStringLiteral("RequestDefaultAgent"), kOwnAgentPath), QString());
    EXPECT_EQ(m_bluez.defaultAgent(), agentOf(m_b, kOwnAgentPath));

    const qint64 desktop = m_bluez.startAgent(QStringLiteral("0000"), false);
    ASSERT_NE(desktop, 0);
    m_b.leave();
    ASSERT_TRUE(ServeUntil([&] { return m_bluez.defaultAgent() == agentOf(m_a, kOwnAgentPath); }));

    ASSERT_EQ(m_a.agentManager(QStringLiteral("UnregisterAgent"), kOwnAgentPath), QString());
    EXPECT_TRUE(m_bluez.defaultAgent().endsWith(QLatin1Char(' ') + kDesktopAgentPath));
    m_bluez.stopAgent(desktop);
    ASSERT_TRUE(ServeUntil([&] { return m_bluez.defaultAgent().isEmpty(); }));
    EXPECT_EQ(m_a.log.filter(QStringLiteral("Release")), QStringList{}); // none said goodbye
}

// --- Pairing -------------------------------------------------------------------------------

struct PairCase
{
    std::string name;
    std::optional<QString> ownAgent;     // the caller's own agent answers this PIN
    std::optional<QString> desktopAgent; // the default agent, another program's
    QString devicePin;                   // empty: "just works"
    QString outcome;
    QStringList asked; // the agents that were asked for the PIN
    bool paired;

    friend void PrintTo(const PairCase& row, std::ostream* out) { *out << row.name; }
};

class FakeBluezPair : public FakeBluezTest, public testing::WithParamInterface<PairCase>
{
};

TEST_P(FakeBluezPair, PairAsksTheCallersAgentElseTheDefaultOne)
{
    const PairCase& row = GetParam();
    m_bluez.setPin(m_meter, row.devicePin);
    ASSERT_NO_FATAL_FAILURE(startAgents(row.desktopAgent, row.ownAgent));
    m_a.watchProperties(m_meter);
    m_bluez.clearEvents();

    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("Pair")), row.outcome);
    QStringList asked;
    for (const QString& event : eventsStartingWith(QStringLiteral("RequestPinCode "))) {
        asked << event.section(QLatin1Char(' '), 2);
    }
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(objectsProperties(m_meter).value(QStringLiteral("Paired")).toBool(), row.paired);
    if (row.paired) {
        ASSERT_TRUE(ServeUntil(
            [&] { return m_a.log.contains(QStringLiteral("dev_00_1A_7D_DA_71_13 Paired=true")); }));
        EXPECT_EQ(m_a.device(m_meter, QStringLiteral("Pair")),
                  QStringLiteral("AlreadyExists Already Exists"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, FakeBluezPair,
    testing::Values(
        PairCase{"OwnAgentRightPin",
                 QStringLiteral("1234"),
                 std::nullopt,
                 QStringLiteral("1234"),
                 QString(),
                 {kOwnAgentPath},
                 true},
        PairCase{"OwnAgentBeforeTheDefault",
                 QStringLiteral("1234"),
                 QStringLiteral("9999"),
                 QStringLiteral("1234"),
                 QString(),
                 {kOwnAgentPath},
                 true},
        PairCase{"OwnAgentWrongPin",
                 QStringLiteral("0000"),
                 std::nullopt,
                 QStringLiteral("1234"),
                 QStringLiteral("AuthenticationFailed Authentication Failed"),
                 {kOwnAgentPath},
                 false},
        PairCase{"OwnAgentRefuses",
                 QString(),
                 std::nullopt,
                 QStringLiteral("1234"),
                 QStringLiteral("AuthenticationFailed Authentication Failed"),
                 {kOwnAgentPath},
                 false},
        PairCase{"DefaultAgentWithoutOwn",
                 std::nullopt,
                 QStringLiteral("1234"),
                 QStringLiteral("1234"),
                 QString(),
                 {kDesktopAgentPath},
                 true},
        PairCase{"NoAgent",
                 std::nullopt,
                 std::nullopt,
                 QStringLiteral("1234"),
                 QStringLiteral("AuthenticationFailed Authentication Failed"),
                 {},
                 false},
        PairCase{
            "JustWorksWithoutAgent", std::nullopt, std::nullopt, QString(), QString(), {}, true}),
    test::RowName());

TEST_F(FakeBluezTest, CancelPairingEndsThePairAndTellsTheAgent)
{
    m_bluez.setPin(m_meter, QStringLiteral("1234"));
    const qint64 silent = m_bluez.startAgent(QStringLiteral("-"), true);
    ASSERT_NE(silent, 0);
    const QDBusPendingCall pair = m_a.callLater(m_meter, kDevice, QStringLiteral("Pair"));
    ASSERT_TRUE(ServeUntil(
        [&] { return !eventsStartingWith(QStringLiteral("RequestPinCode ")).isEmpty(); }));
    EXPECT_EQ(m_b.device(m_meter, QStringLiteral("CancelPairing")), QString());
    ASSERT_TRUE(ServeUntil([&] { return pair.isFinished(); }));
    EXPECT_EQ(Outcome(pair.reply()),
              QStringLiteral("AuthenticationCanceled Authentication Canceled"));
    EXPECT_EQ(eventsStartingWith(QStringLiteral("Cancel ")),
              QStringList{QStringLiteral("Cancel ") + kDesktopAgentPath});
    EXPECT_EQ(m_b.device(m_meter, QStringLiteral("CancelPairing")),
              QStringLiteral("DoesNotExist Does Not Exist"));
}

struct PairEndCase
{
    std::string name;
    QString status; // the kernel's MGMT status, or "not-kept"
    QString outcome;

    friend void PrintTo(const PairEndCase& row, std::ostream* out) { *out << row.name; }
};

class FakeBluezPairEnd : public FakeBluezTest, public testing::WithParamInterface<PairEndCase>
{
};

// The kernel's pairing ends with a status, and Pair answers what new_authentication_return()
// or browse_request_complete() makes of it; the device is not paired afterwards.
TEST_P(FakeBluezPairEnd, PairAnswersTheKernelsStatusAsBluetoothd)
{
    m_bluez.setPairStatus(m_meter, GetParam().status);
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("Pair")), GetParam().outcome);
    EXPECT_FALSE(objectsProperties(m_meter).value(QStringLiteral("Paired")).toBool());
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, FakeBluezPairEnd,
    testing::Values(PairEndCase{"PageTimeout", QStringLiteral("CONNECT_FAILED"),
                                QStringLiteral("ConnectionAttemptFailed Page Timeout")},
                    PairEndCase{"Timeout", QStringLiteral("TIMEOUT"),
                                QStringLiteral("AuthenticationTimeout Authentication Timeout")},
                    PairEndCase{"Cancelled", QStringLiteral("CANCELLED"),
                                QStringLiteral("AuthenticationCanceled Authentication Canceled")},
                    PairEndCase{"Disconnected", QStringLiteral("DISCONNECTED"),
                                QStringLiteral("AuthenticationCanceled Authentication Canceled")},
                    PairEndCase{"NoResources", QStringLiteral("NO_RESOURCES"),
                                QStringLiteral("AuthenticationCanceled Authentication Canceled")},
                    PairEndCase{"Rejected", QStringLiteral("REJECTED"),
                                QStringLiteral("AuthenticationRejected Authentication Rejected")},
                    PairEndCase{"Busy", QStringLiteral("BUSY"),
                                QStringLiteral("AuthenticationRejected Authentication Rejected")},
                    PairEndCase{"AuthenticationFailed", QStringLiteral("AUTH_FAILED"),
                                QStringLiteral("AuthenticationFailed Authentication Failed")},
                    PairEndCase{"NotKeptThroughTheServiceDiscovery", QStringLiteral("not-kept"),
                                QStringLiteral("Failed Not paired")}),
    test::RowName());

// device_bonding_complete(): Pair is answered after the service discovery that follows the
// pairing, so the meter's records are known by then.
TEST_F(FakeBluezTest, PairAnswersAfterTheServiceDiscovery)
{
    EXPECT_TRUE(objectsProperties(m_meter).value(QStringLiteral("UUIDs")).toStringList().isEmpty());
    ASSERT_EQ(m_a.device(m_meter, QStringLiteral("Pair")), QString());
    EXPECT_EQ(objectsProperties(m_meter).value(QStringLiteral("UUIDs")).toStringList(),
              QStringList{kSerialPort});
}

// btd_error_busy() after the kernel refused to start discovery: the same words as for a
// discovery of the caller's own, but nothing discovers, and the next start is a new one.
TEST_F(FakeBluezTest, KernelRefusingDiscoveryIsInProgressWithNothingDiscovering)
{
    m_bluez.refuseDiscovery(QStringLiteral("hci0"), 1);
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))),
              QStringLiteral("InProgress Operation already in progress"));
    EXPECT_FALSE(m_bluez.property(kHci0, kAdapter, QStringLiteral("Discovering")).toBool());
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    EXPECT_TRUE(m_bluez.property(kHci0, kAdapter, QStringLiteral("Discovering")).toBool());
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))),
              QStringLiteral("InProgress Operation already in progress"));
    EXPECT_TRUE(m_bluez.property(kHci0, kAdapter, QStringLiteral("Discovering")).toBool());
}

// --- ConnectProfile's answers --------------------------------------------------------------

struct ConnectCase
{
    std::string name;
    std::function<void(FakeBluez&, const QString& meter)> set;
    std::optional<QString> desktopAgent; // the default agent's PIN
    std::optional<QString> ownAgent;     // the caller's own agent's PIN
    QString outcome;
    double leastSeconds; // how long the answer takes at least

    friend void PrintTo(const ConnectCase& row, std::ostream* out) { *out << row.name; }
};

class FakeBluezConnect : public FakeBluezTest, public testing::WithParamInterface<ConnectCase>
{
};

TEST_P(FakeBluezConnect, ConnectProfileAnswersAsBluetoothd)
{
    const ConnectCase& row = GetParam();
    ASSERT_EQ(m_a.registerProfile(), QString());
    row.set(m_bluez, m_meter);
    ASSERT_NO_FATAL_FAILURE(startAgents(row.desktopAgent, row.ownAgent));
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}), row.outcome);
    EXPECT_GE(took.elapsed(), static_cast<qint64>(row.leastSeconds * 1000));
    EXPECT_EQ(m_a.sockets.size(), row.outcome.isEmpty() ? 1U : 0U);
}

const auto kPin1234 = [](FakeBluez& bluez, const QString& meter) {
    bluez.setPin(meter, QStringLiteral("1234"));
};

INSTANTIATE_TEST_SUITE_P(
    Connect, FakeBluezConnect,
    testing::Values(
        ConnectCase{"NoSerialPortRecord",
                    [](FakeBluez& bluez, const QString& meter) { bluez.setNoSerialPort(meter); },
                    std::nullopt, std::nullopt,
                    QStringLiteral("NotAvailable br-connection-profile-unavailable"), 0},
        ConnectCase{"MeterOffAfterThePageTimeout",
                    [](FakeBluez& bluez, const QString& meter) {
                        bluez.setPageTimeout(0.5);
                        bluez.setMeterOff(meter, true);
                    },
                    std::nullopt, std::nullopt, QStringLiteral("Failed br-connection-page-timeout"),
                    0.5},
        ConnectCase{"AdapterOff",
                    [](FakeBluez& bluez, const QString&) {
                        bluez.setPowered(QStringLiteral("hci0"), false);
                    },
                    std::nullopt, std::nullopt,
                    QStringLiteral("NotReady br-connection-adapter-not-powered"), 0},
        ConnectCase{"PinWithoutAgent", kPin1234, std::nullopt, std::nullopt,
                    QStringLiteral("Failed br-connection-unknown"), 0},
        ConnectCase{"PinFromTheDefaultAgent", kPin1234, QStringLiteral("1234"), std::nullopt,
                    QString(), 0},
        ConnectCase{"WrongPinFromTheDefaultAgent", kPin1234, QStringLiteral("0000"), std::nullopt,
                    QStringLiteral("Failed br-connection-unknown"), 0},
        // Only Pair asks the caller's own agent.
        ConnectCase{"OwnAgentIsNotAsked", kPin1234, QStringLiteral("0000"), QStringLiteral("1234"),
                    QStringLiteral("Failed br-connection-unknown"), 0},
        // btd_error_bredr_conn_from_errno() of the kernel's errno.
        ConnectCase{"RefusedByTheMeter",
                    [](FakeBluez& bluez, const QString& meter) {
                        bluez.setConnectError(meter, QStringLiteral("ECONNREFUSED"));
                    },
                    std::nullopt, std::nullopt, QStringLiteral("Failed br-connection-refused"), 0},
        ConnectCase{"ErrnoWithoutAName",
                    [](FakeBluez& bluez, const QString& meter) {
                        bluez.setConnectError(meter, QStringLiteral("EACCES"));
                    },
                    std::nullopt, std::nullopt, QStringLiteral("Failed br-connection-unknown"), 0},
        ConnectCase{"LinkDroppedWhileConnecting",
                    [](FakeBluez& bluez, const QString& meter) {
                        bluez.setConnectError(meter, QStringLiteral("canceled"));
                    },
                    std::nullopt, std::nullopt, QStringLiteral("Failed br-connection-canceled"), 0},
        ConnectCase{"ServiceDiscoveryNotStarted",
                    [](FakeBluez& bluez, const QString& meter) {
                        bluez.setConnectError(meter, QStringLiteral("sdp-search"));
                    },
                    std::nullopt, std::nullopt, QStringLiteral("Failed br-connection-sdp-search"),
                    0}),
    test::RowName());

TEST_F(FakeBluezTest, ConnectProfileWhileAnotherIsBeingMadeIsBusy)
{
    ASSERT_EQ(m_a.registerProfile(), QString());
    m_bluez.setConnectDelay(1.0);
    const QDBusPendingCall first =
        m_a.callLater(m_meter, kDevice, QStringLiteral("ConnectProfile"), {kSerialPort});
    ASSERT_TRUE(ServeUntil(
        [&] { return !eventsStartingWith(QStringLiteral("ConnectProfile ")).isEmpty(); }));
    EXPECT_EQ(m_b.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}),
              QStringLiteral("InProgress br-connection-busy"));
    ASSERT_TRUE(ServeUntil([&] { return first.isFinished(); }));
    EXPECT_EQ(Outcome(first.reply()), QString());
}

// --- Names and temporary devices -----------------------------------------------------------

constexpr double kInquiry = 0.6;
constexpr double kNameRequest = 0.4;

struct LateNameCase
{
    std::string name;
    bool stopEarly;   // the discovery stops halfway through the inquiry and starts again
    bool otherClient; // a second client discovers too, and its stop is the early one

    friend void PrintTo(const LateNameCase& row, std::ostream* out) { *out << row.name; }
};

class FakeBluezLateName : public FakeBluezTest, public testing::WithParamInterface<LateNameCase>
{
};

TEST_P(FakeBluezLateName, NameOnlyAfterTheFullInquiryAndItsNameRequest)
{
    m_bluez.setDiscoveryTimings(kInquiry, kNameRequest, 60);
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), kOtherAddress, QStringLiteral("Late"));
    const QString late = FakeBluez::devicePath(QStringLiteral("hci0"), kOtherAddress);
    QElapsedTimer since;
    since.start();
    if (GetParam().otherClient) {
        ASSERT_EQ(Outcome(m_b.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    }
    ASSERT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    ASSERT_TRUE(exists(late));
    EXPECT_FALSE(objectsProperties(late).contains(QStringLiteral("Name")));
    EXPECT_EQ(objectsProperties(late).value(QStringLiteral("Alias")).toString(),
              QStringLiteral("00-1A-7D-DA-71-14"));
    if (GetParam().stopEarly) {
        ServeFor(std::chrono::milliseconds(static_cast<int>(kInquiry * 500)));
        Peer& stopping = GetParam().otherClient ? m_b : m_a;
        ASSERT_EQ(Outcome(stopping.call(kHci0, kAdapter, QStringLiteral("StopDiscovery"))),
                  QString());
        if (!GetParam().otherClient) {
            since.restart();
            ASSERT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))),
                      QString());
        }
    }
    ASSERT_TRUE(
        ServeUntil([&] { return objectsProperties(late).contains(QStringLiteral("Name")); }));
    EXPECT_GE(since.elapsed(), static_cast<qint64>((kInquiry + kNameRequest) * 1000));
    EXPECT_EQ(objectsProperties(late).value(QStringLiteral("Name")).toString(),
              QStringLiteral("Late"));
}

INSTANTIATE_TEST_SUITE_P(Names, FakeBluezLateName,
                         testing::Values(LateNameCase{"Uninterrupted", false, false},
                                         LateNameCase{"StoppedAndStartedAgain", true, false},
                                         LateNameCase{"AnotherClientStopped", true, true}),
                         test::RowName());

TEST_F(FakeBluezTest, DevicesNothingHoldsGoTemporaryTimeoutAfterDiscoveryStopsAndComeBackNamed)
{
    constexpr double kTemporary = 1.0;
    m_bluez.setDiscoveryTimings(0.2, 0.1, kTemporary);
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), kOtherAddress, QStringLiteral("Late"));
    const QString late = FakeBluez::devicePath(QStringLiteral("hci0"), kOtherAddress);
    const QString paired =
        FakeBluez::devicePath(QStringLiteral("hci0"), QStringLiteral("00:1A:7D:DA:71:15"));
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), QStringLiteral("00:1A:7D:DA:71:15"),
                             QStringLiteral("Paired"));
    m_a.watchRemovals();

    ASSERT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    ASSERT_TRUE(
        ServeUntil([&] { return objectsProperties(late).contains(QStringLiteral("Name")); }));
    ASSERT_EQ(m_a.device(paired, QStringLiteral("Pair")), QString());         // "just works"
    ServeFor(std::chrono::milliseconds(static_cast<int>(kTemporary * 1500))); // seen all along
    EXPECT_TRUE(exists(late));

    QElapsedTimer since;
    since.start();
    ASSERT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StopDiscovery"))), QString());
    ASSERT_TRUE(ServeUntil([&] { return !exists(late); }));
    EXPECT_GE(since.elapsed(), static_cast<qint64>(kTemporary * 1000));
    ServeFor(300ms);
    // The remembered meter and the paired device stay.
    EXPECT_EQ(m_a.log, QStringList{QStringLiteral("InterfacesRemoved dev_00_1A_7D_DA_71_14")});
    EXPECT_TRUE(exists(m_meter));
    EXPECT_TRUE(exists(paired));

    // bluetoothd's cache knows the name the next time the inquiry finds the device.
    ASSERT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    EXPECT_EQ(objectsProperties(late).value(QStringLiteral("Name")).toString(),
              QStringLiteral("Late"));
}

TEST_F(FakeBluezTest, FailedNameRequestIsNotMadeAgainInTheSessionNorForTheRetryDelay)
{
    constexpr double kRetry = 10.0;
    constexpr double kPage = 0.3;
    m_bluez.setDiscoveryTimings(kInquiry, kNameRequest, 60);
    m_bluez.setPageTimeout(kPage);
    m_bluez.setNameRetryDelay(kRetry);
    m_bluez.addLateNameDevice(QStringLiteral("hci0"), kOtherAddress, QStringLiteral("Late"));
    const QString late = FakeBluez::devicePath(QStringLiteral("hci0"), kOtherAddress);
    m_bluez.failNameRequests(late, 1);
    const auto named = [&] { return objectsProperties(late).contains(QStringLiteral("Name")); };
    const auto session = [&](std::chrono::milliseconds length) {
        EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
        ServeUntil(named, length);
        EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StopDiscovery"))), QString());
    };
    QElapsedTimer since;
    since.start();
    // Two rounds of one session (bluetoothd starts the next 5 s after one ends): the one
    // request failed, and none followed.
    session(std::chrono::milliseconds(
        static_cast<int>((kInquiry + kPage + 5 + kInquiry + kNameRequest + 0.5) * 1000)));
    EXPECT_FALSE(named());
    EXPECT_EQ(eventsStartingWith(QStringLiteral("NameRequestFailed ")),
              QStringList{QStringLiteral("NameRequestFailed dev_00_1A_7D_DA_71_14")});
    // A new session within the delay asks no name either.
    ASSERT_LT(since.elapsed(), static_cast<qint64>(kRetry * 1000) - 1500);
    session(1500ms);
    EXPECT_FALSE(named());
    // The failure came after the first inquiry and its page.
    const auto retry = static_cast<qint64>((kInquiry + kPage + kRetry) * 1000) + 200;
    ServeUntil([&] { return since.elapsed() > retry; }, 15s);
    // After it, the next session asks again.
    session(std::chrono::milliseconds(static_cast<int>((kInquiry + kNameRequest) * 1000) + 2000));
    EXPECT_EQ(objectsProperties(late).value(QStringLiteral("Name")).toString(),
              QStringLiteral("Late"));
}

// --- Pairings ------------------------------------------------------------------------------

TEST_F(FakeBluezTest, KeyTheMeterLostFailsEveryConnectionUntilTheDeviceIsRemovedAndPairedAnew)
{
    m_bluez.setPin(m_meter, QStringLiteral("1234"));
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    m_bluez.addInquiryDevice(QStringLiteral("hci0"), kMeterAddress,
                             QStringLiteral("Velmor-DLMX20k"));
    m_bluez.setKeyLost(m_meter);
    ASSERT_EQ(m_a.registerProfile(), QString());
    ASSERT_NO_FATAL_FAILURE(startAgents(std::nullopt, QStringLiteral("1234")));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}),
                  QStringLiteral("Failed br-connection-refused"));
    }
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("Pair")),
              QStringLiteral("AlreadyExists Already Exists"));
    EXPECT_TRUE(objectsProperties(m_meter).value(QStringLiteral("Paired")).toBool());
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("RequestPinCode ")).isEmpty());

    m_a.watchRemovals();
    const QVariantList meter{QVariant::fromValue(QDBusObjectPath(m_meter))};
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("RemoveDevice"), meter)), QString());
    EXPECT_FALSE(exists(m_meter));
    EXPECT_TRUE(ServeUntil([&] { return !m_a.log.isEmpty(); }));
    EXPECT_EQ(m_a.log, QStringList{QStringLiteral("InterfacesRemoved dev_00_1A_7D_DA_71_13")});
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("RemoveDevice"), meter)),
              QStringLiteral("DoesNotExist Does Not Exist"));

    // Found again by an inquiry, paired anew with the PIN: the meter has the new key.
    ASSERT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    ASSERT_TRUE(exists(m_meter));
    EXPECT_FALSE(objectsProperties(m_meter).value(QStringLiteral("Paired")).toBool());
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("Pair")), QString());
    EXPECT_EQ(eventsStartingWith(QStringLiteral("RequestPinCode ")),
              QStringList{QStringLiteral("RequestPinCode dev_00_1A_7D_DA_71_13 ") + kOwnAgentPath});
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}), QString());
}

TEST_F(FakeBluezTest, RemoveDeviceOnARadioSwitchedOffIsNotReady)
{
    m_bluez.setPowered(QStringLiteral("hci0"), false);
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("RemoveDevice"),
                               {QVariant::fromValue(QDBusObjectPath(m_meter))})),
              QStringLiteral("NotReady Resource Not Ready"));
    EXPECT_TRUE(exists(m_meter));
}

TEST_F(FakeBluezTest, CancelPairingWithoutAPairingDropsTheKernelsKeyWhilePairedStaysTrue)
{
    m_bluez.setPin(m_meter, QStringLiteral("1234"));
    m_bluez.pairDevice(QStringLiteral("hci0"), kMeterAddress);
    ASSERT_NE(m_bluez.startAgent(QStringLiteral("1234"), true), 0);
    ASSERT_GE(openLink(), 0);
    EXPECT_TRUE(eventsStartingWith(QStringLiteral("RequestPinCode ")).isEmpty());
    EXPECT_EQ(m_b.device(m_meter, QStringLiteral("CancelPairing")),
              QStringLiteral("DoesNotExist Does Not Exist"));
    EXPECT_TRUE(HungUp(m_a.sockets.back().fileDescriptor()));
    EXPECT_TRUE(objectsProperties(m_meter).value(QStringLiteral("Paired")).toBool());
    // The kernel has no key to authenticate with: the connection pairs anew, through the
    // default agent.
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}), QString());
    EXPECT_EQ(
        eventsStartingWith(QStringLiteral("RequestPinCode ")),
        QStringList{QStringLiteral("RequestPinCode dev_00_1A_7D_DA_71_13 ") + kDesktopAgentPath});
}

// --- Radio off and bluetoothd's stop -------------------------------------------------------

TEST_F(FakeBluezTest, PoweredOffThroughPropertiesDropsTheLinksAndRefusesTheRadiosWork)
{
    const int link = openLink();
    ASSERT_GE(link, 0);
    ASSERT_EQ(Outcome(m_b.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))), QString());
    m_b.watchProperties(kHci0);
    m_bluez.setPowered(QStringLiteral("hci0"), false);
    EXPECT_TRUE(HungUp(link));
    ASSERT_TRUE(
        ServeUntil([&] { return m_b.log.contains(QStringLiteral("hci0 Discovering=false")); }));
    EXPECT_TRUE(m_b.log.contains(QStringLiteral("hci0 Powered=false")));
    EXPECT_EQ(Outcome(m_a.call(kHci0, kAdapter, QStringLiteral("StartDiscovery"))),
              QStringLiteral("NotReady Resource Not Ready"));
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}),
              QStringLiteral("NotReady br-connection-adapter-not-powered"));
}

TEST_F(FakeBluezTest, CleanStopPowersOffThenReleasesProfilesAndAgentsThenLeavesTheBus)
{
    const int link = openLink();
    ASSERT_GE(link, 0);
    ASSERT_EQ(m_a.agentManager(QStringLiteral("RegisterAgent"), kOwnAgentPath,
                               {QStringLiteral("KeyboardDisplay")}),
              QString());
    m_a.watchProperties(kHci0);
    m_a.watchBluezOnTheBus();
    bool linkDownAtRelease = false;
    m_a.onCall = [&](const QDBusMessage& message) {
        if (message.member() == QLatin1String("Release") && message.path() == kProfilePath) {
            linkDownAtRelease = HungUp(link);
        }
    };
    m_a.log.clear();
    m_bluez.stopCleanly();
    ASSERT_TRUE(
        ServeUntil([&] { return m_a.log.contains(QStringLiteral("org.bluez left the bus")); }));
    EXPECT_EQ(m_a.log, (QStringList{QStringLiteral("hci0 Powered=false"),
                                    QStringLiteral("Release ") + kProfilePath,
                                    QStringLiteral("Release ") + kOwnAgentPath,
                                    QStringLiteral("org.bluez left the bus")}));
    EXPECT_TRUE(linkDownAtRelease);
}

// bluetoothd's own times, which tests shorten: the kernel's inquiry, a remote name request,
// main.conf's TemporaryTimeout, the controller's page timeout, agent.c's REQUEST_TIMEOUT.
TEST_F(FakeBluezTest, TimesAreBluetoothdsByDefault)
{
    const FakeBluez::Timings timings = m_bluez.timings();
    EXPECT_DOUBLE_EQ(timings.inquiry, 10.24);
    EXPECT_DOUBLE_EQ(timings.nameRequest, 1.28);
    EXPECT_DOUBLE_EQ(timings.temporary, 30);
    EXPECT_DOUBLE_EQ(timings.page, 5.12);
    EXPECT_DOUBLE_EQ(timings.agent, 60);
    EXPECT_DOUBLE_EQ(m_bluez.nameRetryDelay(), 300); // main.conf's RemoteNameRequestRetryDelay

    ASSERT_EQ(m_a.registerProfile(), QString());
    m_bluez.setMeterOff(m_meter, true);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(m_a.device(m_meter, QStringLiteral("ConnectProfile"), {kSerialPort}),
              QStringLiteral("Failed br-connection-page-timeout"));
    EXPECT_GE(took.elapsed(), 5120);
}

} // namespace
} // namespace mmp

#include "fakebluez_test.moc"
