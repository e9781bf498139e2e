#pragma once
// The one launcher of the fake BlueZ: a private dbus-daemon in place of the system bus
// (DBUS_SYSTEM_BUS_ADDRESS points at it while this lives) and, unless asked not to, the fake
// BlueZ on it, which answers as bluetoothd 5.66 does and whose connections the virtual meter
// serves; then the calls that set the fake up and steer it, and the other programs a PC has
// (a desktop's pairing agent, a client that disconnects the profile). All stop when this ends.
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
#include <map>
#include <memory>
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
    // A property as BlueZ's clients read it (org.freedesktop.DBus.Properties.Get).
    QVariant property(const QString& path, const QString& interface, const QString& name);

    // The meter of the connections from now on: mmp-virtual-meter with these options
    // ("--record", "--log", "--state"); this build's unless another program is given.
    void setMeterCommand(const QStringList& options, const QString& meter = {});
    // The next count ConnectProfile calls fail with org.bluez.Error.<error>.
    void setConnectFailures(unsigned count, const QString& error = QStringLiteral("Failed"));
    void setConnectDelay(double seconds);
    void failDiscovery(const QString& adapter);
    // The kernel refuses the next count starts of discovery on the adapter (busy): BlueZ
    // answers InProgress, as it does when the caller's own discovery runs already.
    void refuseDiscovery(const QString& adapter, unsigned count);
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

    // --- Devices as real ones are. Devices are given by object path, adapters by name. ---

    // The object path BlueZ gives the device of this address on this adapter ("hci0").
    static QString devicePath(const QString& adapter, const QString& address);
    // The device wants legacy pairing with this PIN; an empty PIN: it pairs "just works" (as
    // every device does that got no PIN). Not paired until it is paired.
    void setPin(const QString& device, const QString& pin);
    // The device pairs by Secure Simple Pairing with this IO capability and passkey:
    // "DisplayYesNo" (BlueZ asks the agent RequestConfirmation), "DisplayOnly" (the meter shows
    // the passkey: RequestPasskey), "KeyboardOnly" (the PC shows it: DisplayPasskey, and the
    // meter's user types it in typingSeconds), "NoInputNoOutput" ("just works").
    void setSsp(const QString& device, const QString& capability, unsigned passkey,
                double typingSeconds = 0.2);
    // The device pairs the old way with a PIN that BlueZ picks and shows (DisplayPinCode); the
    // meter's user types it in typingSeconds.
    void setDisplayedPin(const QString& device, const QString& pin, double typingSeconds = 0.2);
    // While a Pair of the device asks an agent, the link drops this many seconds into the
    // question: BlueZ sends the agent Cancel and Pair fails (AuthenticationCanceled).
    void setLinkLossDuringQuestion(const QString& device, double seconds);
    // A device without extended inquiry response: it appears without Name once an inquiry
    // runs on the adapter, and gets its Name after the full inquiry and its name request.
    void addLateNameDevice(const QString& adapter, const QString& address, const QString& name);
    // The kernel's inquiry (10.24 s), one remote name request (1.28 s) and how long a device
    // found by the inquiry stays after discovery stops while nothing holds it (30 s).
    void setDiscoveryTimings(double inquirySeconds, double nameRequestSeconds,
                             double temporarySeconds);
    // How long paging a device that does not answer takes (5.12 s).
    void setPageTimeout(double seconds);
    // How long BlueZ waits for an agent's answer (60 s).
    void setAgentTimeout(double seconds);
    struct Timings
    {
        double inquiry = 0;
        double nameRequest = 0;
        double temporary = 0;
        double page = 0;
        double agent = 0;
    };
    Timings timings();
    // The device is switched off: no inquiry finds it, ConnectProfile and Pair time out.
    void setMeterOff(const QString& device, bool off);
    // The device's service records have no Serial Port.
    void setNoSerialPort(const QString& device);
    // The kernel's connections to the device fail with this errno name ("ECONNREFUSED",
    // "ETIMEDOUT", ...), or bluetoothd's own step fails: "canceled" (the link dropped while the
    // profile connected), "sdp-search" (the service discovery could not start). Empty: none.
    void setConnectError(const QString& device, const QString& error);
    // The kernel's pairing with the device ends with this MGMT status ("TIMEOUT",
    // "DISCONNECTED", "REJECTED", ...), or "not-kept": it pairs without a stored key and the
    // link drops during the service discovery after it. Empty: as the PIN decides.
    void setPairStatus(const QString& device, const QString& status);
    // The meter lost the link key this PC keeps for it (reset, or paired with another PC):
    // connections fail until the pairing is removed here and made anew.
    void setKeyLost(const QString& device);
    // The device's next count remote name requests fail (it does not answer their page).
    void failNameRequests(const QString& device, unsigned count);
    // How long BlueZ asks no name of a device whose name request failed (300 s).
    void setNameRetryDelay(double seconds);
    double nameRetryDelay();

    // --- Other programs on the bus ---

    // Adapter1.RemoveDevice, as bluetoothctl's "remove": BlueZ forgets the device and its
    // pairing until an inquiry finds it again.
    void removeDevice(const QString& device);
    // Adapter1.Powered through org.freedesktop.DBus.Properties.Set, as bluetoothctl's
    // "power off" sets it: switched off, the adapter's links drop.
    void setPowered(const QString& adapter, bool powered);
    // Another client calls Device1.DisconnectProfile(Serial Port); returns once BlueZ answered
    // (after the profile's RequestDisconnection). Events of this thread are served meanwhile.
    void disconnectProfile(const QString& device);
    // Another program's pairing agent, a client of its own (tests/fakebluez/agent.py, path
    // /test/agent), registered and, with asDefault, the default agent once this returns. It
    // answers RequestPinCode with pin; an empty pin refuses (Rejected), "-" never answers.
    // Returns its id (the process id); 0 when it did not start.
    qint64 startAgent(const QString& pin, bool asDefault);
    // Ends that agent's program: its owner leaves the bus without unregistering.
    void stopAgent(qint64 id);
    // "sender path" of BlueZ's default agent, or empty.
    QString defaultAgent();

    // bluetoothd stops cleanly (SIGTERM, as systemctl stop bluetooth): the adapters are powered
    // off and the links drop, then Release goes to the profiles and agents, then org.bluez
    // leaves the bus. Returns once the fake ended; whenBluezEnds does not run.
    void stopCleanly();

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
    std::map<qint64, std::unique_ptr<QProcess>> m_agents;
    QMetaObject::Connection m_bluezEnds;
    QString m_connectionName;
    QByteArray m_previousAddress;
    bool m_hadAddress = false;
    bool m_running = false;
};

} // namespace mmp::test
