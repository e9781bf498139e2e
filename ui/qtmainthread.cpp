#include "qtmainthread.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

void QtMainThread::Invoke(const std::function<void()>& call)
{
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    QMetaObject::invokeMethod(
        this, [&call] { call(); }, Qt::BlockingQueuedConnection);
}

void QtMainThread::ServeUntil(const std::function<bool()>& finished)
{
    // The tick makes sure the wait for more events ends to look at finished() again, also
    // when the worker ends without a last call.
    QTimer tick;
    tick.start(10);
    while (!finished()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}
