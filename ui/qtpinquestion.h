#pragma once
// The operator's answer to a meter's question for its PIN. The stack asks on a thread of its
// own while the worker waits for the link; the question is handed to the main thread, which
// shows the PIN dialog in front of the given window, and the asking thread waits for the
// answer. The dialog does not run a nested event loop: the main thread goes on serving the
// worker's notifications, and a Shutdown that waits for the worker can cancel it.

#include "link/pinquestion.h"

#include <QObject>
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

    // Main thread, as the program ends: a question being asked is cancelled, and later ones are
    // answered with nothing at once, so the stack's open ends and the worker can stop.
    void close();

private:
    // One question, shared by the thread that waits for its answer and the main thread.
    struct Question;

    // Main thread: shows the dialog for question.
    void show(const std::shared_ptr<Question>& question, const QString& deviceName,
              const QString& address);
    void forget(const std::shared_ptr<Question>& question);

    QWidget& m_inFrontOf;
    std::mutex m_mutex; // guards m_closed and m_questions
    bool m_closed = false;
    std::vector<std::shared_ptr<Question>> m_questions; // asked and not yet answered
};
