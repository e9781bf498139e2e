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
        QDBusMessage call;
        bool passkey = false; // RequestPasskey (a number) rather than RequestPinCode
        std::uint64_t serial = 0;
    };

    // Answers go out on bus, the connection the agent is exported on.
    explicit PairingAgent(QDBusConnection bus);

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
    // Worker's thread: answers the question with the PIN, or with Canceled when there is none.
    // A question that BlueZ cancelled meanwhile gets no answer.
    void answer(const Question& question, const std::optional<std::string>& pin);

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
    // Holds the call being served as a question for the worker.
    void hold(bool passkey);
    void cancelHeldLocked();
    void wake();

    const QDBusConnection m_bus;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QString m_expected;
    std::optional<Question> m_held;
    std::uint64_t m_serial = 0;
    std::uint64_t m_cancelledUpTo = 0; // questions BlueZ cancelled get no answer
    std::atomic<bool> m_registered{false};
};

} // namespace mmp
