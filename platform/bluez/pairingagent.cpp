#include "pairingagent.h"

#include "bluezcaller.h"
#include "bluezlog.h"
#include "blueznames.h"

#include <charconv>

namespace mmp {
namespace {

// BlueZ's own bound for an agent's answer is 60 s (REQUEST_TIMEOUT in src/agent.c); this only
// bounds a wake-up that went missing.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// A passkey is a number of at most six digits (doc/agent-api.txt).
std::optional<uint> ParsePasskey(const std::string& text)
{
    uint value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > 999'999) {
        return std::nullopt;
    }
    return value;
}

} // namespace

PairingAgent::PairingAgent(QDBusConnection bus) : m_bus(std::move(bus))
{
}

void PairingAgent::expect(const QString& device)
{
    const std::lock_guard lock(m_mutex);
    m_expected = device;
    if (device.isEmpty()) {
        cancelHeldLocked();
    }
}

void PairingAgent::watch(const QDBusPendingCall& call)
{
    WhenAnswered(call, this, [this](const QDBusMessage&) { wake(); });
}

void PairingAgent::wake()
{
    {
        // Taken and let go: the worker is then either before its look at the call or waiting,
        // never in between, so the notification cannot pass it by.
        const std::lock_guard lock(m_mutex);
    }
    m_changed.notify_all();
}

std::optional<PairingAgent::Question> PairingAgent::waitForQuestion(const QDBusPendingCall& call)
{
    std::unique_lock lock(m_mutex);
    while (true) {
        // Once BlueZ answered, a question still held is too late to be worth the operator's
        // time.
        if (call.isFinished()) {
            return std::nullopt;
        }
        if (m_held) {
            Question question = std::move(*m_held);
            m_held.reset();
            return question;
        }
        m_changed.wait_for(lock, kRecheck);
    }
}

void PairingAgent::answer(const Question& question, const std::optional<std::string>& pin)
{
    {
        const std::lock_guard lock(m_mutex);
        if (question.serial <= m_cancelledUpTo) {
            return;
        }
    }
    QDBusMessage reply;
    if (!pin) {
        reply = question.call.createErrorReply(bluez::kErrorCanceled,
                                               QStringLiteral("No PIN was given"));
    } else if (!question.passkey) {
        reply = question.call.createReply(QString::fromStdString(*pin));
    } else if (const auto passkey = ParsePasskey(*pin)) {
        reply = question.call.createReply(*passkey);
    } else {
        reply = question.call.createErrorReply(bluez::kErrorRejected,
                                               QStringLiteral("A passkey is a number"));
    }
    m_bus.send(reply);
}

void PairingAgent::cancelHeldLocked()
{
    if (m_held) {
        m_bus.send(m_held->call.createErrorReply(bluez::kErrorCanceled,
                                                 QStringLiteral("The link is no longer wanted")));
        m_held.reset();
    }
}

bool PairingAgent::aboutExpectedDevice(const QDBusObjectPath& device)
{
    if (!CalledByBluez(*this)) {
        return false;
    }
    {
        const std::lock_guard lock(m_mutex);
        if (!m_expected.isEmpty() && device.path() == m_expected) {
            return true;
        }
    }
    sendErrorReply(bluez::kErrorRejected,
                   QStringLiteral("This program pairs only the meter it connects to"));
    return false;
}

void PairingAgent::hold(bool passkey)
{
    setDelayedReply(true);
    {
        const std::lock_guard lock(m_mutex);
        // BlueZ asks an agent one question at a time; one that came before is stale.
        cancelHeldLocked();
        m_held = Question{message(), passkey, ++m_serial};
    }
    m_changed.notify_all();
}

void PairingAgent::Release()
{
    if (!CalledByBluez(*this)) {
        return;
    }
    // BlueZ has dropped the agent already (it stops); a BlueZ that comes back gets it again.
    m_registered = false;
    const std::lock_guard lock(m_mutex);
    m_cancelledUpTo = m_serial;
    m_held.reset();
}

QString PairingAgent::RequestPinCode(const QDBusObjectPath& device)
{
    if (aboutExpectedDevice(device)) {
        hold(false);
    }
    return {};
}

// For a keyboard that pairs the old way: the PC shows a PIN that the user types on the device.
// The meter has no keys to type it on.
void PairingAgent::DisplayPinCode(const QDBusObjectPath& /*device*/, const QString& /*pincode*/)
{
    if (CalledByBluez(*this)) {
        sendErrorReply(bluez::kErrorRejected, QStringLiteral("The meter has no keyboard"));
    }
}

uint PairingAgent::RequestPasskey(const QDBusObjectPath& device)
{
    if (aboutExpectedDevice(device)) {
        hold(true);
    }
    return 0;
}

// Only informative: the passkey would be typed on the device; nothing to answer.
void PairingAgent::DisplayPasskey(const QDBusObjectPath& /*device*/, uint /*passkey*/,
                                  ushort /*entered*/)
{
    CalledByBluez(*this);
}

// Numeric comparison and "just works" with a confirmation: the operator asked to connect to
// this very meter, which has no display to compare a number with.
void PairingAgent::RequestConfirmation(const QDBusObjectPath& device, uint /*passkey*/)
{
    aboutExpectedDevice(device);
}

void PairingAgent::RequestAuthorization(const QDBusObjectPath& device)
{
    aboutExpectedDevice(device);
}

// Incoming connections are none of ours: only the meter's Serial Port, while we connect to it.
void PairingAgent::AuthorizeService(const QDBusObjectPath& device, const QString& uuid)
{
    if (aboutExpectedDevice(device) &&
        uuid.compare(bluez::kSerialPortUuid, Qt::CaseInsensitive) != 0) {
        sendErrorReply(bluez::kErrorRejected,
                       QStringLiteral("This program uses the meter's Serial Port only"));
    }
}

void PairingAgent::Cancel()
{
    if (!CalledByBluez(*this)) {
        return;
    }
    // BlueZ gave up on the question (its time ran out, or the pairing failed): the worker's
    // answer, should it still come, goes nowhere.
    const std::lock_guard lock(m_mutex);
    m_cancelledUpTo = m_serial;
    m_held.reset();
}

} // namespace mmp
