#include "bluezdoctor.h"

#include "bluezerror.h"
#include "bluezlog.h"
#include "blueznames.h"
#include "bluezobjects.h"
#include "link/connectfailure.h"
#include "protocol/meterprotocol.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QMap>
#include <QVariantMap>
#include <algorithm>
#include <fstream>
#include <system_error>

namespace mmp {
namespace {

using namespace bluez;

// Registered for a moment only: paths of their own, so that they can never be taken for the
// stack's.
constexpr QLatin1StringView kProfilePath{"/mmp/doctor/SerialPortProfile"};
constexpr QLatin1StringView kUpperCaseProfilePath{"/mmp/doctor/SerialPortProfileUpperCase"};
constexpr QLatin1StringView kConnectionName{"mmp-doctor"};

// One Bluetooth switch of the kernel's (type "bluetooth"): "hci0" for a radio, or a switch of
// the PC's own ("tpacpi_bluetooth_sw") that blocks every radio behind it.
struct RfkillSwitch
{
    std::string entry; // "rfkill3"
    std::string name;
    bool soft = false; // blocked by software: rfkill block, the system's settings
    bool hard = false; // blocked by a switch or key of the PC
};

std::string FirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<RfkillSwitch> BluetoothSwitches(const std::filesystem::path& folder)
{
    std::vector<RfkillSwitch> switches;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::path& path = it->path();
        const std::string entry = path.filename().string();
        if (!entry.starts_with("rfkill") || FirstLine(path / "type") != "bluetooth") {
            continue;
        }
        switches.push_back({entry, FirstLine(path / "name"), FirstLine(path / "soft") == "1",
                            FirstLine(path / "hard") == "1"});
    }
    // In the kernel's order: rfkill2 before rfkill10.
    std::sort(switches.begin(), switches.end(), [](const RfkillSwitch& a, const RfkillSwitch& b) {
        return std::pair(a.entry.size(), a.entry) < std::pair(b.entry.size(), b.entry);
    });
    return switches;
}

// A blocked switch's problem and remedy on the check; false when it does not block.
bool Blocked(const RfkillSwitch& rfkill, DoctorCheck& check)
{
    if (rfkill.hard) {
        check.problem = "Blocked by a switch or key of the PC (rfkill hard block).";
        check.remedy = "Turn the PC's wireless switch or key on (airplane mode off).";
        return true;
    }
    if (rfkill.soft) {
        check.problem = "Blocked by rfkill (soft block).";
        check.remedy = "Unblock it: rfkill unblock bluetooth, or switch Bluetooth on in the "
                       "system's settings.";
        return true;
    }
    return false;
}

DoctorCheck SwitchCheck(const RfkillSwitch& rfkill)
{
    DoctorCheck check;
    check.what = "rfkill switch " + rfkill.name;
    check.ok = !Blocked(rfkill, check);
    if (check.ok) {
        check.detail = "not blocked";
    }
    return check;
}

std::string Text(const QString& text)
{
    return text.toStdString();
}

// "org.bluez.Error.Failed: why", for a problem that only BlueZ can explain.
std::string ErrorText(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage) {
        return "no answer";
    }
    return Text(reply.errorName()) +
           (reply.errorMessage().isEmpty() ? "" : ": " + Text(reply.errorMessage()));
}

class Doctor
{
public:
    explicit Doctor(const DoctorOptions& options)
        : m_options(options), m_bus(QString(kConnectionName))
    {
    }
    ~Doctor() { QDBusConnection::disconnectFromBus(QString(kConnectionName)); }
    Doctor(const Doctor&) = delete;
    Doctor& operator=(const Doctor&) = delete;

    DoctorReport Run()
    {
        const std::vector<RfkillSwitch> switches = BluetoothSwitches(m_options.rfkillFolder);
        if (!BluezRunning()) {
            // Without BlueZ, the kernel's switches are all there is to look at.
            for (const RfkillSwitch& rfkill : switches) {
                m_report.checks.push_back(SwitchCheck(rfkill));
            }
            return std::move(m_report);
        }
        Radios(switches);
        Profile();
        Agent();
        Meters();
        return std::move(m_report);
    }

private:
    QDBusMessage Call(const QDBusMessage& call)
    {
        return LoggedCall(m_bus, call, static_cast<int>(m_options.callTimeout.count()));
    }

    void Add(DoctorCheck check) { m_report.checks.push_back(std::move(check)); }

    bool BluezRunning()
    {
        const QString address = SystemBusAddress();
        m_bus = QDBusConnection::connectToBus(address, QString(kConnectionName));
        DoctorCheck check;
        if (!m_bus.isConnected()) {
            check.what = "system bus";
            check.problem = "The system's D-Bus cannot be reached at " + Text(address) + ".";
            check.remedy = "Start it (sudo systemctl start dbus), or set DBUS_SYSTEM_BUS_ADDRESS "
                           "to the bus BlueZ is on.";
            Add(check);
            return false;
        }
        check.what = "BlueZ";
        QDBusConnectionInterface* daemon = m_bus.interface();
        daemon->setTimeout(static_cast<int>(m_options.callTimeout.count()));
        const QDBusReply<bool> running = daemon->isServiceRegistered(kService);
        const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
        const bool startable = activatable.isValid() && activatable.value().contains(kService);
        if (!(running.isValid() && running.value()) && !startable) {
            check.problem = "Not running: org.bluez is not on the system bus.";
            check.remedy = "Start it: sudo systemctl start bluetooth (Debian's package bluez).";
            Add(check);
            return false;
        }
        // D-Bus starts an activatable BlueZ on this first call.
        const QDBusMessage reply =
            Call(MethodCall(QStringLiteral("/"), kObjectManagerInterface, "GetManagedObjects"));
        if (!ReadObjects(reply)) {
            check.problem = "BlueZ does not answer (" + ErrorText(reply) + ").";
            check.remedy = "Restart it: sudo systemctl restart bluetooth; journalctl -u "
                           "bluetooth tells what went wrong.";
            Add(check);
            return false;
        }
        check.ok = true;
        check.detail = running.isValid() && running.value()
                           ? "org.bluez on the system bus"
                           : "org.bluez started by D-Bus for this check";
        Add(check);
        return true;
    }

    // Every object of BlueZ with its interfaces.
    bool ReadObjects(const QDBusMessage& reply)
    {
        std::optional<BluezObjects> objects = ParseManagedObjects(reply);
        if (!objects) {
            return false;
        }
        m_objects = std::move(*objects);
        return true;
    }

    void Radios(const std::vector<RfkillSwitch>& switches)
    {
        std::vector<std::string> radios;
        for (const BluezObject& object : m_objects) {
            const auto adapter = object.interfaces.find(kAdapterInterface);
            if (adapter == object.interfaces.end()) {
                continue;
            }
            const std::string node = Text(object.path.section(QLatin1Char('/'), -1));
            radios.push_back(node);
            DoctorCheck check;
            check.what = "radio " + node + " " + Text(adapter->value(kAddressProperty).toString());
            // The kernel's switch blocks the radio whatever BlueZ says of its power.
            const auto rfkill = std::find_if(switches.begin(), switches.end(),
                                             [&](const RfkillSwitch& s) { return s.name == node; });
            if (rfkill != switches.end() && Blocked(*rfkill, check)) {
                Add(check);
                continue;
            }
            if (!adapter->value(kPoweredProperty).toBool()) {
                check.problem = "Switched off (Powered is false).";
                check.remedy = "Switch it on: bluetoothctl power on, or in the system's "
                               "Bluetooth settings.";
                Add(check);
                continue;
            }
            check.ok = true;
            check.detail = rfkill != switches.end() ? "powered, not blocked" : "powered";
            Add(check);
        }
        m_report.radioPresent = !radios.empty();
        if (radios.empty()) {
            DoctorCheck check;
            check.what = "radio";
            check.problem = "BlueZ knows no Bluetooth radio.";
            check.remedy = "Plug a Bluetooth adapter in, or enable the built-in one in the PC's "
                           "firmware settings; bluetoothctl list shows what BlueZ sees.";
            Add(check);
        }
        // Switches of the PC's own block the radios behind them.
        for (const RfkillSwitch& rfkill : switches) {
            if (std::find(radios.begin(), radios.end(), rfkill.name) == radios.end()) {
                Add(SwitchCheck(rfkill));
            }
        }
    }

    // Registered and let go of at once: BlueZ lets one program hold the UUID at a time. It
    // compares the UUID as written when it registers (btd_profile_find_uuid() in src/profile.c),
    // but in any case when it connects (find_connectable_service() in src/device.c): a program
    // that registered it in upper case takes the meter's connection all the same, so that case
    // is tried too.
    void Profile()
    {
        DoctorCheck check;
        check.what = "Serial Port profile";
        QDBusMessage reply = Call(RegisterProfileCall(kProfilePath));
        if (ToBluezOutcome(reply) == BluezOutcome::Done) {
            const QDBusMessage upper =
                Call(MethodCall(kManagerPath, kProfileManagerInterface, "RegisterProfile",
                                {QVariant::fromValue(QDBusObjectPath(kUpperCaseProfilePath)),
                                 QString(kSerialPortUuid).toUpper(),
                                 QVariantMap{{QStringLiteral("Role"), QStringLiteral("client")}}}));
            if (ToBluezOutcome(upper) == BluezOutcome::Done) {
                Call(UnregisterProfileCall(kUpperCaseProfilePath));
            } else {
                reply = upper;
            }
            Call(UnregisterProfileCall(kProfilePath));
        }
        if (ToBluezOutcome(reply) == BluezOutcome::Done) {
            check.ok = true;
            check.detail = "free: this program can register it now";
        } else if (ToConnectFailure(reply) == ConnectFailure::ProfileHeld) {
            const ConnectFailureText held = DescribeConnectFailure(ConnectFailure::ProfileHeld);
            check.problem = std::string(held.reason);
            check.remedy = std::string(held.remedy);
        } else {
            check.problem = "BlueZ does not register it (" + ErrorText(reply) + ").";
            check.remedy = "Restart the Bluetooth service: sudo systemctl restart bluetooth.";
        }
        Add(check);
    }

    // The stack pairs a meter through an agent of its own, which BlueZ takes from every
    // program that has none yet (register_agent() in src/agent.c): nothing to try here. A
    // probe agent would not be harmless either: with no desktop agent running, BlueZ makes the
    // first agent registered the default one (agent_create()), which switches the radios'
    // pairing capability and, unless AlwaysPairable is set, their bondable mode.
    void Agent()
    {
        DoctorCheck check;
        check.what = "pairing agent";
        check.ok = true;
        check.detail = "this program pairs a meter through its own agent, which asks for the "
                       "meter's PIN (dlmx: --pin)";
        Add(check);
    }

    void Meters()
    {
        const QByteArrayView wanted(DeviceName.data(), static_cast<qsizetype>(DeviceName.size()));
        bool any = false;
        for (const BluezObject& object : m_objects) {
            const auto device = object.interfaces.find(kDeviceInterface);
            if (device == object.interfaces.end() ||
                device->value(kNameProperty).toString().toUtf8() != wanted) {
                continue;
            }
            any = true;
            const QString radio = device->value(kAdapterProperty)
                                      .value<QDBusObjectPath>()
                                      .path()
                                      .section(QLatin1Char('/'), -1);
            DoctorCheck check;
            check.what =
                "meter " + Text(device->value(kAddressProperty).toString()) + " on " + Text(radio);
            check.ok = true;
            const bool paired = device->value(kPairedProperty).toBool();
            const bool trusted = device->value(kTrustedProperty).toBool();
            check.detail = paired ? (trusted ? "paired, trusted" : "paired, not trusted")
                                  : "not paired: it is paired on the first connection";
            if (device->value(kConnectedProperty).toBool()) {
                check.detail += ", connected now";
            }
            Add(check);
        }
        if (!any) {
            DoctorCheck check;
            check.what = "meters";
            check.ok = true;
            check.detail = "none remembered by BlueZ; a search finds a meter in range";
            Add(check);
        }
    }

    const DoctorOptions& m_options;
    QDBusConnection m_bus;
    BluezObjects m_objects;
    DoctorReport m_report;
};

} // namespace

DoctorReport CheckBluez(const DoctorOptions& options)
{
    return Doctor(options).Run();
}

} // namespace mmp
