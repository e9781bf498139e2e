/*
 * Turns a blocking request for a PIN into a dialog on the main thread. AskPin registers a shared
 * Question, has show() open the dialog, directly or through a queued call, and sleeps until
 * answer() is called, then takes the question off the list. The dialog's finished signal and
 * close() both answer, and the question keeps whichever came first. An empty optional means that
 * no PIN was given.
 */
#include "qtpinquestion.h"

#include "pindialog.h"

#include <QPointer>
#include <QThread>
#include <algorithm>
#include <condition_variable>

struct QtPinQuestion::Question
{
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<std::string> pin;
    QPointer<PinDialog> dialog; // main thread only

    // The first answer counts: the operator's, or the cancel of close().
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
    // Shared because the queued call and the dialog's handler hold it too and may outlast this
    // function.
    auto question = std::make_shared<Question>();
    {
        // Check and registration share one lock: a question either sees m_closed or is in the list
        // that close() copies, so none is left waiting.
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return std::nullopt;
        }
        m_questions.push_back(question);
    }
    const QString name = QString::fromStdString(deviceName);
    const QString where = QString::fromStdString(address.ToString());
    if (QThread::currentThread() == thread()) {
        show(question, name, where);
        // Null when show() found m_closed set; the question is then answered already and wait()
        // returns at once.
        if (question->dialog) {
            question->dialog->exec();
        }
    } else {
        // Queued, not blocking: the main thread may be waiting in Shutdown for a worker that
        // waits for this answer; close() answers it there.
        QMetaObject::invokeMethod(
            this, [this, question, name, where] { show(question, name, where); },
            Qt::QueuedConnection);
    }
    std::optional<std::string> pin = question->wait();
    forget(question);
    return pin;
}

void QtPinQuestion::show(const std::shared_ptr<Question>& question, const QString& deviceName,
                         const QString& address)
{
    {
        // Looked at again because close() may have run since the call was queued.
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            question->answer(std::nullopt);
            return;
        }
    }
    auto* dialog = new PinDialog(&m_inFrontOf);
    question->dialog = dialog;
    dialog->ask(deviceName, address);
    connect(dialog, &QDialog::finished, this, [question, dialog](int result) {
        std::optional<std::string> pin;
        if (result == QDialog::Accepted) {
            pin = dialog->pin().toStdString();
        }
        dialog->clearPin();
        question->answer(std::move(pin));
        // Deferred, because the dialog is still emitting finished here.
        dialog->deleteLater();
    });
    // In front of every window of the program, which waits for the answer.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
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
