#pragma once
// The one launcher of the fake BlueZ: a private dbus-daemon in place of the system bus
// (DBUS_SYSTEM_BUS_ADDRESS points at it while this lives) and, unless asked not to, the fake
// BlueZ on it, whose connections the virtual meter serves; then the calls that set the fake up
// and steer it. Both stop when this ends.
//
// "fakebluez" names three things that are one: the fake itself (tests/fakebluez/fakebluez.py,
// with the bus's configuration beside it); this class (library mmp_fakebluez), which the
// GoogleTest and QtTest programs use; and mmp-fakebluez (fakebluezmain.cpp), the program built
// on it for the demonstrations (scripts/fakebluez, scripts/run --demo), the program's test on
// Xvfb and the start benchmark. The class knows no test framework: failures go to a handler.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <functional>
#include <ostream>
#include <utility>

// Readable failures: gtest prints a QString (and a QStringList) as its text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace mmp::test {

class FakeBluez
{
public:
    enum class Start
    {
        BusOnly,
        Bluez,
    };

    // A failure: the bus or the fake did not start, or the fake answered a call with an error.
    // Each program says once, before its first launcher, what a failure does: the GoogleTest
    // programs fail the running test and go on (tests/platform/testmain.cpp), roads_test fails
    // its test function, mmp-fakebluez says it and ends. Unset, a failure ends the process.
    using FailureHandler = std::function<void(const QString& what)>;
    static void setFailureHandler(FailureHandler handler);

    explicit FakeBluez(Start start = Start::Bluez);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Whether everything asked for came up.
    bool running() const { return m_running; }

    // "hci0" -> its object path; powered, not discoverable.
    QString addAdapter(const QString& name);
    // A device BlueZ knows already (remembered or seen before); an empty name leaves Name out.
    QString addDevice(const QString& adapter, const QString& address, const QString& name);
    // The adapter hci0 with the meter "Velmor-DLMX20k" at 00:1A:7D:DA:71:13, known to BlueZ
    // already: the demonstration's setting, and that of every test that needs one meter.
    // Returns the meter's object path.
    QString addMeter();
    void pairDevice(const QString& adapter, const QString& address);
    // A device that shows up only once an inquiry ran on the adapter.
    void addInquiryDevice(const QString& adapter, const QString& address, const QString& name);
    void setProperty(const QString& path, const QString& interface, const QString& name,
                     const QVariant& value);

    // The meter of the connections from now on: mmp-virtual-meter with these options
    // ("--record", "--log", "--state"); this build's unless another program is given.
    void setMeterCommand(const QStringList& options, const QString& meter = {});
    // The next count ConnectProfile calls fail with org.bluez.Error.<error>.
    void setConnectFailures(unsigned count, const QString& error = QStringLiteral("Failed"));
    void setConnectDelay(double seconds);
    void failDiscovery(const QString& adapter);
    void closeMeter(const QString& device);

    // Runs (from the event loop) when the fake ends by itself; not when this stops it.
    void whenBluezEnds(std::function<void()> then);

    // BlueZ stops answering (SIGSTOP: the process is there, its bus name too, but no call gets
    // an answer) and goes on again. While it hangs, the calls of this class hang as well.
    void hang();
    void resume();

    // bluetoothd restarts: it forgets the registered profiles without calling Release, and its
    // objects come back under a new unique bus name. Returns once the new one owns org.bluez.
    void restart();
    // BlueZ drops the registered profiles without Release and stays on the bus; ConnectProfile
    // of a profile nobody registered answers org.bluez.Error.<error> from now on.
    void forgetProfiles(const QString& error);
    // The unique name that owns org.bluez now.
    QString owner();

    // The bus name and object path that registered the profile of this UUID.
    std::pair<QString, QString> profileOwner(const QString& uuid);

    // What the search and the link did with the fake, in order ("StartDiscovery hci0", ...).
    QStringList events();
    void clearEvents();

private:
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {});
    bool startBus();
    bool startBluez();

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_bluez;
    QMetaObject::Connection m_bluezEnds;
    QString m_connectionName;
    QByteArray m_previousAddress;
    bool m_hadAddress = false;
    bool m_running = false;
};

} // namespace mmp::test
