#pragma once
// The program's own org.bluez.Agent1 object. BlueZ asks the agent of the client that called
// Device1.Pair, so with an agent of our own the meter's PIN is asked of this program's
// operator, whatever the desktop's agent does; we never ask to be the default agent, which
// stays the desktop's.
//
// Like the profile, it lives on the profile's thread and takes calls from BlueZ only. It does
// not ask the operator itself: a question for the device whose link the worker is opening is
// held (a delayed reply) and handed to the worker's thread, which waits for its call to BlueZ
// anyway and asks the PinQuestion there, so the profile's thread stays free for BlueZ's other
// calls (Cancel, NewConnection). Questions about any other device are refused: when no other
// agent is registered BlueZ makes ours the default one, and other programs' pairings must not
// reach our operator.
//
// BlueZ waits for an answer only so long (REQUEST_TIMEOUT, 60 s, in src/agent.c) and then fails
// the pairing as if the PIN were wrong, without telling the agent: the agent counts that time
// itself. A question is withdrawn (the PinQuestion told, through the withdraw function) when
// that time is up, when BlueZ cancels it (the link was lost, the pairing was cancelled) and
// when the worker's call was answered while it was open; what became of it tells the worker
// why the pairing failed.

// moc cannot read <compare>, which the core's headers take in; it needs none of them.
#ifndef Q_MOC_RUN
#include "link/pinquestion.h"
#endif

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mmp {

class PairingAgent : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")

public:
    // A question of BlueZ's, waiting for the worker's answer.
    struct Question
    {
        QDBusMessage call; // the held call; none for a display, which needs no answer
        PairingAsk kind = PairingAsk::Pin;
        QString shown; // Confirm, Display: the passkey (six digits) or PIN
        std::uint64_t serial = 0;
        std::chrono::steady_clock::time_point deadline; // when BlueZ stops waiting for it
    };
    // What became of a question the worker took.
    enum class Fate
    {
        Answered,     // answered in time
        AnsweredLate, // answered in the last moments before BlueZ stopped waiting
        TimedOut,     // BlueZ's time for the answer ran out first
        Cancelled,    // BlueZ cancelled it: the pairing broke off
        Ended,        // the call ended, or another question came, while it was open
    };
    using Withdraw = std::function<void(std::uint64_t serial)>;

    // Answers go out on bus, the connection the agent is exported on.
    // answerTime: how long BlueZ waits for an agent's answer.
    PairingAgent(QDBusConnection bus, std::chrono::milliseconds answerTime, Withdraw withdraw);

    // Whether BlueZ holds our registration, or will once it answers RegisterAgent: cleared by
    // a refusal, by Release and when BlueZ leaves the bus.
    bool registered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }

    // Worker's thread. From now on BlueZ's questions about this device (object path) are the
    // worker's; an empty path: nobody's, and a question still held is cancelled.
    void expect(const QString& device);

    // Worker's thread. Wakes waitForQuestion once BlueZ answered the call.
    void watch(const QDBusPendingCall& call);
    // Worker's thread. Waits until BlueZ answered the watched call or asked a question about
    // the expected device; the question, or nothing once the call is answered.
    std::optional<Question> waitForQuestion(const QDBusPendingCall& call);
    // Worker's thread: answers the question with the PIN, passkey or confirmation given, or
    // with Canceled when there is none; a question BlueZ no longer waits for gets no answer.
    // What became of the question.
    Fate answer(const Question& question, const std::optional<std::string>& given);

public Q_SLOTS:
    // org.bluez.Agent1 (doc/agent-api.txt).
    void Release();
    QString RequestPinCode(const QDBusObjectPath& device);
    void DisplayPinCode(const QDBusObjectPath& device, const QString& pincode);
    uint RequestPasskey(const QDBusObjectPath& device);
    void DisplayPasskey(const QDBusObjectPath& device, uint passkey, ushort entered);
    void RequestConfirmation(const QDBusObjectPath& device, uint passkey);
    void RequestAuthorization(const QDBusObjectPath& device);
    void AuthorizeService(const QDBusObjectPath& device, const QString& uuid);
    void Cancel();

private:
    // Whether the call comes from BlueZ and is about the expected device; refuses it otherwise.
    bool aboutExpectedDevice(const QDBusObjectPath& device);
    // Holds the call being served (or, for a display, only its question) for the worker.
    void hold(PairingAsk kind, const QString& shown, bool delayed);
    void cancelHeldLocked();
    // The open question (held, or being asked) meets its fate; the serial to withdraw, 0 when
    // none was open.
    std::uint64_t settleLocked(Fate fate);
    // BlueZ's time for the answer is (nearly) up: its own clock started a moment before ours.
    bool lateLocked() const;
    void withdraw(std::uint64_t serial);
    void wake();

    const QDBusConnection m_bus;
    const std::chrono::milliseconds m_answerTime;
    const Withdraw m_withdraw;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QString m_expected;
    std::optional<Question> m_held;
    std::uint64_t m_serial = 0;
    // The question last held, until it met its fate (held or being asked).
    std::uint64_t m_open = 0;
    std::chrono::steady_clock::time_point m_openDeadline;
    PairingAsk m_openKind = PairingAsk::Pin;
    QString m_openShown;
    std::map<std::uint64_t, Fate> m_fates; // of questions taken by the worker, until answered
    std::atomic<bool> m_registered{false};
};

} // namespace mmp
