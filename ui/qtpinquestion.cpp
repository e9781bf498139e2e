#include "qtpinquestion.h"

#include "pindialog.h"

#include <QPointer>
#include <QThread>
#include <algorithm>
#include <condition_variable>

struct QtPinQuestion::Question
{
    explicit Question(mmp::PairingQuestion question) : asked(std::move(question)) {}

    const mmp::PairingQuestion asked;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<std::string> pin;
    QPointer<PinDialog> dialog; // main thread only

    // The first answer counts: the operator's, or the cancel of close() or Withdraw().
    void answer(std::optional<std::string> given);
    std::optional<std::string> wait();
};

void QtPinQuestion::Question::answer(std::optional<std::string> given)
{
    {
        std::lock_guard lock(mutex);
        if (done) {
            return;
        }
        done = true;
        pin = std::move(given);
    }
    answered.notify_all();
}

std::optional<std::string> QtPinQuestion::Question::wait()
{
    std::unique_lock lock(mutex);
    // The predicate covers an answer given before the wait began, as well as spurious wake-ups.
    answered.wait(lock, [this] { return done; });
    return std::move(pin);
}

QtPinQuestion::QtPinQuestion(QWidget& inFrontOf) : m_inFrontOf(inFrontOf)
{
}

QtPinQuestion::~QtPinQuestion()
{
    close();
}

std::optional<std::string> QtPinQuestion::AskPin(const std::string& deviceName,
                                                 mmp::BluetoothAddress address)
{
    mmp::PairingQuestion question;
    question.deviceName = deviceName;
    question.address = address;
    return Ask(question);
}

std::optional<std::string> QtPinQuestion::Ask(const mmp::PairingQuestion& asked)
{
    auto question = std::make_shared<Question>(asked);
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || (asked.serial != 0 && asked.serial <= m_withdrawnUpTo)) {
            return std::nullopt;
        }
        m_questions.push_back(question);
    }
    if (QThread::currentThread() == thread()) {
        show(question);
        if (question->dialog) {
            question->dialog->exec();
        }
    } else {
        // Queued, not blocking: the main thread may be waiting in Shutdown for a worker that
        // waits for this answer; close() answers it there.
        QMetaObject::invokeMethod(
            this, [this, question] { show(question); }, Qt::QueuedConnection);
    }
    std::optional<std::string> pin = question->wait();
    forget(question);
    return pin;
}

void QtPinQuestion::Withdraw(std::uint64_t serial)
{
    std::vector<std::shared_ptr<Question>> withdrawn;
    {
        std::lock_guard lock(m_mutex);
        m_withdrawnUpTo = std::max(m_withdrawnUpTo, serial);
        for (const std::shared_ptr<Question>& question : m_questions) {
            if (question->asked.serial != 0 && question->asked.serial <= serial) {
                withdrawn.push_back(question);
            }
        }
    }
    for (const std::shared_ptr<Question>& question : withdrawn) {
        // Answered here, at once: the stack's thread goes on even while the main thread is
        // busy; the dialog follows on the main thread.
        question->answer(std::nullopt);
        QMetaObject::invokeMethod(
            this, [question] { closeDialog(question); }, Qt::QueuedConnection);
    }
}

void QtPinQuestion::show(const std::shared_ptr<Question>& question)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            question->answer(std::nullopt);
            return;
        }
        if (question->asked.serial != 0 && question->asked.serial <= m_withdrawnUpTo) {
            return; // answered by Withdraw already
        }
    }
    auto* dialog = new PinDialog(&m_inFrontOf);
    question->dialog = dialog;
    dialog->ask(question->asked);
    connect(dialog, &QDialog::finished, this, [question, dialog](int result) {
        std::optional<std::string> pin;
        if (result == QDialog::Accepted) {
            pin = dialog->pin().toStdString();
        }
        dialog->clearPin();
        question->answer(std::move(pin));
        dialog->deleteLater();
    });
    // In front of every window of the program, which waits for the answer.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

void QtPinQuestion::closeDialog(const std::shared_ptr<Question>& question)
{
    if (question->dialog) {
        question->dialog->reject();
    }
}

void QtPinQuestion::forget(const std::shared_ptr<Question>& question)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_questions, question);
}

void QtPinQuestion::close()
{
    std::vector<std::shared_ptr<Question>> questions;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        questions = m_questions;
    }
    for (const std::shared_ptr<Question>& question : questions) {
        if (question->dialog) {
            question->dialog->reject();
        }
        // Releases a question whose dialog was never opened; after a reject() that has answered,
        // it changes nothing.
        question->answer(std::nullopt);
    }
}
