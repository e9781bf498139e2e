#include "pairingagent.h"

#include "bluezcaller.h"
#include "bluezlog.h"
#include "blueznames.h"

#include <QTimer>
#include <charconv>
#include <cstdio>

namespace mmp {
namespace {

// Bounds a wake-up that went missing.
constexpr auto kRecheck = std::chrono::milliseconds(200);
// BlueZ's clock for an answer starts as it sends the question, ours as it arrives: an answer
// or an end this close to our deadline may be past BlueZ's.
constexpr auto kLateMargin = std::chrono::milliseconds(1000);
// Far beyond any pairing.
constexpr auto kNoDeadline = std::chrono::hours(24);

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

// The passkey as BlueZ's agents show it: six digits, zero-padded.
QString SixDigits(uint passkey)
{
    char text[16];
    std::snprintf(text, sizeof text, "%06u", passkey);
    return QString::fromLatin1(text);
}

} // namespace

PairingAgent::PairingAgent(QDBusConnection bus, std::chrono::milliseconds answerTime,
                           Withdraw withdraw)
    : m_bus(std::move(bus)), m_answerTime(answerTime), m_withdraw(std::move(withdraw))
{
}

void PairingAgent::expect(const QString& device)
{
    std::uint64_t withdrawn = 0;
    {
        const std::lock_guard lock(m_mutex);
        m_expected = device;
        if (device.isEmpty()) {
            cancelHeldLocked();
            withdrawn = settleLocked(Fate::Ended);
            m_fates.clear();
        }
    }
    withdraw(withdrawn);
}

void PairingAgent::watch(const QDBusPendingCall& call)
{
    WhenAnswered(call, this, [this](const QDBusMessage&) {
        // A question still open when the call ends is answered by nobody: a display whose
        // pairing is done, or a question BlueZ gave up on (its time ran out, or the pairing
        // failed) without a Cancel.
        std::uint64_t withdrawn = 0;
        {
            const std::lock_guard lock(m_mutex);
            withdrawn = settleLocked(lateLocked() ? Fate::TimedOut : Fate::Ended);
        }
        withdraw(withdrawn);
        wake();
    });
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

void PairingAgent::withdraw(std::uint64_t serial)
{
    if (serial != 0 && m_withdraw) {
        m_withdraw(serial);
    }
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

PairingAgent::Fate PairingAgent::answer(const Question& question,
                                        const std::optional<std::string>& given)
{
    {
        const std::lock_guard lock(m_mutex);
        if (const auto settled = m_fates.find(question.serial); settled != m_fates.end()) {
            const Fate fate = settled->second;
            m_fates.erase(settled);
            return fate;
        }
        if (m_open != question.serial) {
            return Fate::Ended;
        }
        m_open = 0;
    }
    // Late or not, it goes: BlueZ may still be waiting. Should it fail the pairing, the answer
    // was too late rather than wrong.
    const Fate fate = std::chrono::steady_clock::now() + kLateMargin >= question.deadline
                          ? Fate::AnsweredLate
                          : Fate::Answered;
    if (question.call.type() != QDBusMessage::MethodCallMessage) {
        return fate; // a display: nothing to answer
    }
    QDBusMessage reply;
    if (!given) {
        reply = question.call.createErrorReply(bluez::kErrorCanceled,
                                               QStringLiteral("No answer was given"));
    } else if (question.kind == PairingAsk::Pin) {
        reply = question.call.createReply(QString::fromStdString(*given));
    } else if (question.kind == PairingAsk::Confirm) {
        reply = question.call.createReply();
    } else if (const auto passkey = ParsePasskey(*given)) {
        reply = question.call.createReply(*passkey);
    } else {
        reply = question.call.createErrorReply(bluez::kErrorRejected,
                                               QStringLiteral("A passkey is a number"));
    }
    m_bus.send(reply);
    return fate;
}

void PairingAgent::cancelHeldLocked()
{
    if (m_held) {
        if (m_held->call.type() == QDBusMessage::MethodCallMessage) {
            m_bus.send(m_held->call.createErrorReply(
                bluez::kErrorCanceled, QStringLiteral("The link is no longer wanted")));
        }
        m_held.reset();
    }
}

std::uint64_t PairingAgent::settleLocked(Fate fate)
{
    const std::uint64_t open = std::exchange(m_open, 0);
    if (open == 0) {
        return 0;
    }
    if (m_held && m_held->serial == open) {
        m_held.reset(); // the worker never took it: nobody to tell
    } else {
        m_fates[open] = fate;
    }
    return open;
}

bool PairingAgent::lateLocked() const
{
    return m_open != 0 && std::chrono::steady_clock::now() + kLateMargin >= m_openDeadline;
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

void PairingAgent::hold(PairingAsk kind, const QString& shown, bool delayed)
{
    if (delayed) {
        setDelayedReply(true);
    }
    std::uint64_t withdrawn = 0;
    std::uint64_t serial = 0;
    {
        const std::lock_guard lock(m_mutex);
        // BlueZ asks an agent one question at a time; one that came before is stale.
        cancelHeldLocked();
        withdrawn = settleLocked(Fate::Ended);
        serial = ++m_serial;
        // BlueZ waits for no answer to a display: it stays until the pairing ends.
        const auto deadline = std::chrono::steady_clock::now() +
                              (kind == PairingAsk::Display ? kNoDeadline : m_answerTime);
        m_held = Question{delayed ? message() : QDBusMessage(), kind, shown, serial, deadline};
        m_open = serial;
        m_openDeadline = deadline;
        m_openKind = kind;
        m_openShown = shown;
    }
    withdraw(withdrawn);
    m_changed.notify_all();
    if (kind == PairingAsk::Display) {
        return;
    }
    // BlueZ stops waiting then, fails the pairing and says nothing to the agent
    // (pincode_reply(), passkey_reply() in src/agent.c): the question must go by itself.
    QTimer::singleShot(m_answerTime, this, [this, serial] {
        std::uint64_t expired = 0;
        {
            const std::lock_guard lock(m_mutex);
            if (m_open == serial) {
                expired = settleLocked(Fate::TimedOut);
            }
        }
        withdraw(expired);
    });
}

void PairingAgent::Release()
{
    if (!CalledByBluez(*this)) {
        return;
    }
    // BlueZ has dropped the agent already (it stops); a BlueZ that comes back gets it again.
    m_registered = false;
    std::uint64_t withdrawn = 0;
    {
        const std::lock_guard lock(m_mutex);
        m_held.reset();
        withdrawn = settleLocked(Fate::Ended);
    }
    withdraw(withdrawn);
}

QString PairingAgent::RequestPinCode(const QDBusObjectPath& device)
{
    if (aboutExpectedDevice(device)) {
        hold(PairingAsk::Pin, {}, true);
    }
    return {};
}

// For a device that pairs the old way with a PIN that BlueZ picked (its PIN plugins do so for
// keyboards): the operator types it on the meter. BlueZ gives the PIN to the kernel once we
// answer, so the answer comes at once; the PIN stays shown until the pairing ends.
void PairingAgent::DisplayPinCode(const QDBusObjectPath& device, const QString& pincode)
{
    if (aboutExpectedDevice(device)) {
        hold(PairingAsk::Display, pincode, false);
    }
}

uint PairingAgent::RequestPasskey(const QDBusObjectPath& device)
{
    if (aboutExpectedDevice(device)) {
        hold(PairingAsk::Passkey, {}, true);
    }
    return 0;
}

// The passkey to be typed on the meter's keys. BlueZ waits for no answer and calls again as
// keys are pressed (entered), when the meter tells: one question shows it until the pairing
// ends.
void PairingAgent::DisplayPasskey(const QDBusObjectPath& device, uint passkey, ushort /*entered*/)
{
    if (!aboutExpectedDevice(device)) {
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        if (m_open != 0 && m_openKind == PairingAsk::Display && m_openShown == SixDigits(passkey)) {
            return;
        }
    }
    hold(PairingAsk::Display, SixDigits(passkey), false);
}

// Numeric comparison: the operator confirms that the meter shows the same passkey. Never
// accepted without asking: that is what keeps another device from pairing in the meter's place.
void PairingAgent::RequestConfirmation(const QDBusObjectPath& device, uint passkey)
{
    if (aboutExpectedDevice(device)) {
        hold(PairingAsk::Confirm, SixDigits(passkey), true);
    }
}

// "Just works" outside a Pair of ours: the operator asked to connect to this very meter.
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
    // BlueZ gave up on the question: the link was lost or the pairing cancelled
    // (device_cancel_authentication(), device_bonding_complete() in src/device.c), or, for a
    // confirmation, its time ran out (simple_agent_reply() in src/agent.c). The worker's
    // answer, should it still come, goes nowhere.
    std::uint64_t withdrawn = 0;
    {
        const std::lock_guard lock(m_mutex);
        withdrawn = settleLocked(lateLocked() ? Fate::TimedOut : Fate::Cancelled);
    }
    withdraw(withdrawn);
}

} // namespace mmp
