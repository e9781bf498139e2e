#include "tests/support/fakebluez.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace mmp::test {
namespace {

constexpr char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
const QString kMockInterface = QStringLiteral("org.bluez.Mock");
// Generous: python and the bus start slowly on a loaded machine.
constexpr int kStartMs = 30'000;
constexpr int kStopMs = 10'000;

FakeBluez::FailureHandler& Handler()
{
    static FakeBluez::FailureHandler handler;
    return handler;
}

void Fail(const QString& what)
{
    if (!Handler()) {
        qFatal("fakebluez: %s", qPrintable(what));
    }
    Handler()(what);
}

// A test that crashes or times out, or a launcher that is killed, must not leave the bus and
// the fake behind. A group of their own keeps Ctrl+C on a terminal from reaching them beside
// the launcher: it stops them itself, the fake before its bus.
void DieWithTheLauncher(QProcess& process)
{
    process.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
    });
}

void Stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(kStopMs)) {
        process.kill();
        process.waitForFinished(kStopMs);
    }
}

// The fake takes SIGTERM for bluetoothd's clean stop; ending a test is no stop of bluetoothd.
void Kill(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.kill();
    process.waitForFinished(kStopMs);
}

QString AdapterPath(const QString& adapter)
{
    return adapter.startsWith(QLatin1Char('/')) ? adapter : QStringLiteral("/org/bluez/") + adapter;
}

} // namespace

void FakeBluez::setFailureHandler(FailureHandler handler)
{
    Handler() = std::move(handler);
}

FakeBluez::FakeBluez(Start start)
{
    static int count = 0;
    m_connectionName = QStringLiteral("fakebluez-control-%1").arg(++count);
    m_hadAddress = qEnvironmentVariableIsSet(kAddressVariable);
    m_previousAddress = qgetenv(kAddressVariable);
    if (!m_dir.isValid() || !startBus()) {
        Fail(QStringLiteral("the bus did not start"));
    } else if (start == Start::Bluez && !startBluez()) {
        Fail(QStringLiteral("the fake BlueZ did not start"));
    } else {
        m_running = true;
    }
}

FakeBluez::~FakeBluez()
{
    QDBusConnection::disconnectFromBus(m_connectionName);
    QObject::disconnect(m_bluezEnds); // it ends now, but not by itself
    for (auto& [id, agent] : m_agents) {
        Stop(*agent);
    }
    resume();      // a stopped process would end only once it goes on
    Kill(m_bluez); // its meters end with it
    Stop(m_bus);
    if (m_hadAddress) {
        qputenv(kAddressVariable, m_previousAddress);
    } else {
        qunsetenv(kAddressVariable);
    }
}

bool FakeBluez::startBus()
{
    DieWithTheLauncher(m_bus);
    m_bus.setStandardErrorFile(QProcess::nullDevice()); // root's fd-limit complaint
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=" MMP_FAKEBLUEZ_DIR "/bus.conf"),
                 QStringLiteral("--print-address=1"), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile")});
    QByteArray address;
    const QDeadlineTimer deadline(kStartMs);
    while (!address.contains('\n') && !deadline.hasExpired() && m_bus.waitForReadyRead(1000)) {
        address += m_bus.readAllStandardOutput();
    }
    address = address.trimmed();
    if (address.isEmpty()) {
        return false;
    }
    qputenv(kAddressVariable, address);
    return QDBusConnection::connectToBus(QString::fromUtf8(address), m_connectionName)
        .isConnected();
}

bool FakeBluez::startBluez()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kAddressVariable),
                       QString::fromUtf8(qgetenv(kAddressVariable)));
    m_bluez.setProcessEnvironment(environment);
    DieWithTheLauncher(m_bluez);
    m_bluez.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_bluez.setStandardOutputFile(m_dir.filePath(QStringLiteral("fakebluez.log")));
    m_bluez.start(QStringLiteral(MMP_PYTHON),
                  {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                   QStringLiteral(MMP_FAKEBLUEZ_DIR "/fakebluez.py")});
    const QDBusConnection bus(m_connectionName);
    const QDeadlineTimer deadline(kStartMs);
    while (!bus.interface()->isServiceRegistered(QStringLiteral("org.bluez")).value()) {
        if (deadline.hasExpired() || m_bluez.state() == QProcess::NotRunning) {
            return false;
        }
        QThread::msleep(20);
    }
    setMeterCommand({});
    return true;
}

QDBusMessage FakeBluez::call(const QString& path, const QString& interface, const QString& method,
                             const QVariantList& arguments)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection(m_connectionName).call(message);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Fail(method + QStringLiteral(": ") + reply.errorMessage());
    }
    return reply;
}

void FakeBluez::setMeterCommand(const QStringList& options, const QString& meter)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetMeterCommand"),
         {QStringList{meter.isEmpty() ? QStringLiteral(MMP_VIRTUAL_METER) : meter} + options});
}

void FakeBluez::whenBluezEnds(std::function<void()> then)
{
    QObject::disconnect(m_bluezEnds);
    m_bluezEnds = QObject::connect(&m_bluez, &QProcess::finished, std::move(then));
}

QString FakeBluez::addAdapter(const QString& name)
{
    return call(QStringLiteral("/"), kMockInterface, QStringLiteral("AddAdapter"),
                {name, QStringLiteral("Service PC")})
        .arguments()
        .value(0)
        .toString();
}

QString FakeBluez::addDevice(const QString& adapter, const QString& address, const QString& name)
{
    return call(QStringLiteral("/"), kMockInterface, QStringLiteral("AddDevice"),
                {adapter, address, name})
        .arguments()
        .value(0)
        .toString();
}

QString FakeBluez::addMeter()
{
    addAdapter(QStringLiteral("hci0"));
    return addDevice(QStringLiteral("hci0"), QStringLiteral("00:1A:7D:DA:71:13"),
                     QStringLiteral("Velmor-DLMX20k"));
}

void FakeBluez::pairDevice(const QString& adapter, const QString& address)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("PairDevice"),
         {adapter, address, 0x1F00});
}

void FakeBluez::addInquiryDevice(const QString& adapter, const QString& address,
                                 const QString& name)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("AddInquiryDevice"),
         {adapter, address, name});
}

void FakeBluez::setProperty(const QString& path, const QString& interface, const QString& name,
                            const QVariant& value)
{
    call(path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("UpdateProperties"),
         {interface, QVariantMap{{name, value}}});
}

QVariant FakeBluez::property(const QString& path, const QString& interface, const QString& name)
{
    return call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                {interface, name})
        .arguments()
        .value(0)
        .value<QDBusVariant>()
        .variant();
}

void FakeBluez::setConnectFailures(unsigned count, const QString& error)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetConnectFailures"), {count, error});
}

void FakeBluez::setConnectDelay(double seconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetConnectDelay"), {seconds});
}

void FakeBluez::failDiscovery(const QString& adapter)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("FailDiscovery"), {adapter});
}

void FakeBluez::refuseDiscovery(const QString& adapter, unsigned count)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("RefuseDiscovery"), {adapter, count});
}

void FakeBluez::restart()
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("Restart"));
}

void FakeBluez::forgetProfiles(const QString& error)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("ForgetProfiles"), {error});
}

QString FakeBluez::owner()
{
    return QDBusConnection(m_connectionName)
        .interface()
        ->serviceOwner(QStringLiteral("org.bluez"))
        .value();
}

void FakeBluez::hang()
{
    if (m_bluez.processId() > 0) {
        ::kill(static_cast<pid_t>(m_bluez.processId()), SIGSTOP);
    }
}

void FakeBluez::resume()
{
    if (m_bluez.processId() > 0) {
        ::kill(static_cast<pid_t>(m_bluez.processId()), SIGCONT);
    }
}

void FakeBluez::closeMeter(const QString& device)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("CloseMeter"),
         {QVariant::fromValue(QDBusObjectPath(device))});
}

QStringList FakeBluez::events()
{
    return call(QStringLiteral("/"), kMockInterface, QStringLiteral("GetEvents"))
        .arguments()
        .value(0)
        .toStringList();
}

std::pair<QString, QString> FakeBluez::profileOwner(const QString& uuid)
{
    const QVariantList reply =
        call(QStringLiteral("/"), kMockInterface, QStringLiteral("GetProfileOwner"), {uuid})
            .arguments();
    return {reply.value(0).toString(), reply.value(1).value<QDBusObjectPath>().path()};
}

void FakeBluez::clearEvents()
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("ClearEvents"));
}

QString FakeBluez::devicePath(const QString& adapter, const QString& address)
{
    return AdapterPath(adapter) + QStringLiteral("/dev_") +
           QString(address).replace(QLatin1Char(':'), QLatin1Char('_')).toUpper();
}

void FakeBluez::setPin(const QString& device, const QString& pin)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetPin"),
         {QVariant::fromValue(QDBusObjectPath(device)), pin});
}

void FakeBluez::setSsp(const QString& device, const QString& capability, unsigned passkey,
                       double typingSeconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetSsp"),
         {QVariant::fromValue(QDBusObjectPath(device)), capability,
          QVariant::fromValue(static_cast<uint>(passkey)), typingSeconds});
}

void FakeBluez::setDisplayedPin(const QString& device, const QString& pin, double typingSeconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetDisplayedPin"),
         {QVariant::fromValue(QDBusObjectPath(device)), pin, typingSeconds});
}

void FakeBluez::setLinkLossDuringQuestion(const QString& device, double seconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetLinkLossDuringQuestion"),
         {QVariant::fromValue(QDBusObjectPath(device)), seconds});
}

void FakeBluez::addLateNameDevice(const QString& adapter, const QString& address,
                                  const QString& name)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("AddLateNameDevice"),
         {adapter, address, name});
}

void FakeBluez::setDiscoveryTimings(double inquirySeconds, double nameRequestSeconds,
                                    double temporarySeconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetDiscoveryTimings"),
         {inquirySeconds, nameRequestSeconds, temporarySeconds});
}

void FakeBluez::setPageTimeout(double seconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetPageTimeout"), {seconds});
}

void FakeBluez::setAgentTimeout(double seconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetAgentTimeout"), {seconds});
}

FakeBluez::Timings FakeBluez::timings()
{
    const QVariantList reply =
        call(QStringLiteral("/"), kMockInterface, QStringLiteral("GetTimings")).arguments();
    return {reply.value(0).toDouble(), reply.value(1).toDouble(), reply.value(2).toDouble(),
            reply.value(3).toDouble(), reply.value(4).toDouble()};
}

void FakeBluez::setMeterOff(const QString& device, bool off)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetMeterOff"),
         {QVariant::fromValue(QDBusObjectPath(device)), off});
}

void FakeBluez::setNoSerialPort(const QString& device)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetNoSerialPort"),
         {QVariant::fromValue(QDBusObjectPath(device))});
}

void FakeBluez::setConnectError(const QString& device, const QString& error)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetConnectError"),
         {QVariant::fromValue(QDBusObjectPath(device)), error});
}

void FakeBluez::setPairStatus(const QString& device, const QString& status)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetPairStatus"),
         {QVariant::fromValue(QDBusObjectPath(device)), status});
}

void FakeBluez::setKeyLost(const QString& device)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetKeyLost"),
         {QVariant::fromValue(QDBusObjectPath(device))});
}

void FakeBluez::failNameRequests(const QString& device, unsigned count)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("FailNameRequests"),
         {QVariant::fromValue(QDBusObjectPath(device)), count});
}

void FakeBluez::setNameRetryDelay(double seconds)
{
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("SetNameRetryDelay"), {seconds});
}

double FakeBluez::nameRetryDelay()
{
    return call(QStringLiteral("/"), kMockInterface, QStringLiteral("GetNameRetryDelay"))
        .arguments()
        .value(0)
        .toDouble();
}

void FakeBluez::removeDevice(const QString& device)
{
    call(device.section(QLatin1Char('/'), 0, -2), QStringLiteral("org.bluez.Adapter1"),
         QStringLiteral("RemoveDevice"), {QVariant::fromValue(QDBusObjectPath(device))});
}

void FakeBluez::setPowered(const QString& adapter, bool powered)
{
    call(AdapterPath(adapter), QStringLiteral("org.freedesktop.DBus.Properties"),
         QStringLiteral("Set"),
         {QStringLiteral("org.bluez.Adapter1"), QStringLiteral("Powered"),
          QVariant::fromValue(QDBusVariant(powered))});
}

void FakeBluez::disconnectProfile(const QString& device)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), device,
                                                          QStringLiteral("org.bluez.Device1"),
                                                          QStringLiteral("DisconnectProfile"));
    message << QStringLiteral("00001101-0000-1000-8000-00805f9b34fb");
    // BlueZ answers only after the profile answered RequestDisconnection: the profile may
    // live on this very thread. (QDBus::BlockWithGui would serve it too, but misses a reply
    // that comes before it starts to wait.)
    const QDBusPendingCall pending = QDBusConnection(m_connectionName).asyncCall(message);
    const QDeadlineTimer deadline(kStartMs);
    QEventLoop loop;
    while (!pending.isFinished() && !deadline.hasExpired()) {
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Fail(QStringLiteral("DisconnectProfile: ") + reply.errorName() + QLatin1Char(' ') +
             reply.errorMessage());
    }
}

qint64 FakeBluez::startAgent(const QString& pin, bool asDefault)
{
    auto agent = std::make_unique<QProcess>();
    DieWithTheLauncher(*agent);
    agent->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral(MMP_FAKEBLUEZ_DIR "/agent.py"), QStringLiteral("--pin"),
                          pin};
    if (asDefault) {
        arguments << QStringLiteral("--default");
    }
    agent->start(QStringLiteral(MMP_PYTHON), arguments); // DBUS_SYSTEM_BUS_ADDRESS is ours
    QByteArray output;
    const QDeadlineTimer deadline(kStartMs);
    while (!output.contains("ready\n") && !deadline.hasExpired() &&
           agent->state() != QProcess::NotRunning) {
        agent->waitForReadyRead(200);
        output += agent->readAllStandardOutput();
    }
    if (!output.contains("ready\n")) {
        Fail(QStringLiteral("the agent did not start"));
        Stop(*agent);
        return 0;
    }
    const qint64 id = agent->processId();
    m_agents[id] = std::move(agent);
    return id;
}

void FakeBluez::stopAgent(qint64 id)
{
    const auto agent = m_agents.find(id);
    if (agent == m_agents.end()) {
        Fail(QStringLiteral("no agent %1").arg(id));
        return;
    }
    Stop(*agent->second);
    m_agents.erase(agent);
}

QString FakeBluez::defaultAgent()
{
    return call(QStringLiteral("/"), kMockInterface, QStringLiteral("GetDefaultAgent"))
        .arguments()
        .value(0)
        .toString();
}

void FakeBluez::stopCleanly()
{
    QObject::disconnect(m_bluezEnds);
    resume();
    m_bluez.terminate();
    if (!m_bluez.waitForFinished(kStopMs)) {
        Fail(QStringLiteral("the fake BlueZ did not stop"));
        Kill(m_bluez);
    }
}

} // namespace mmp::test
