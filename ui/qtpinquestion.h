#pragma once
// The operator's answer to a meter's pairing question. The stack asks on a thread of its own
// while the worker waits for the link; the question is handed to the main thread, which shows
// the PIN dialog in front of the given window, and the asking thread waits for the answer. The
// dialog does not run a nested event loop: the main thread goes on serving the worker's
// notifications, and a Shutdown that waits for the worker can cancel it. A question the stack
// withdraws (Bluetooth no longer waits for it) closes its dialog; what the operator typed then
// is never handed on.

#include "link/pinquestion.h"

#include <QObject>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class PinDialog;
class QWidget;

// A plain QObject (no meta-object of its own): it is the context that queued calls run in.
class QtPinQuestion : public QObject, public mmp::PinQuestion
{
public:
    // Lives on the main thread; the dialogs show in front of inFrontOf (the "Wait" window).
    explicit QtPinQuestion(QWidget& inFrontOf);
    ~QtPinQuestion() override;
    QtPinQuestion(const QtPinQuestion&) = delete;
    QtPinQuestion& operator=(const QtPinQuestion&) = delete;

    // Any thread but the main one; there it asks with the dialog's own loop.
    std::optional<std::string> AskPin(const std::string& deviceName,
                                      mmp::BluetoothAddress address) override;
    std::optional<std::string> Ask(const mmp::PairingQuestion& question) override;
    // Any thread.
    void Withdraw(std::uint64_t serial) override;

    // Main thread, as the program ends: a question being asked is cancelled, and later ones are
    // answered with nothing at once, so the stack's open ends and the worker can stop.
    void close();

private:
    // One question, shared by the thread that waits for its answer and the main thread.
    struct Question;

    // Main thread: shows the dialog for question.
    void show(const std::shared_ptr<Question>& question);
    void forget(const std::shared_ptr<Question>& question);
    // Main thread: the question's dialog goes, unanswered.
    static void closeDialog(const std::shared_ptr<Question>& question);

    QWidget& m_inFrontOf;
    std::mutex m_mutex; // guards m_closed, m_withdrawnUpTo and m_questions
    bool m_closed = false;
    std::uint64_t m_withdrawnUpTo = 0; // serials the stack withdrew, also before they were asked
    std::vector<std::shared_ptr<Question>> m_questions; // asked and not yet answered
};
