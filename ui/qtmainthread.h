#pragma once
// The worker's hand-off to the Qt main thread: a blocking queued call.

#include "link/mainthread.h"

#include <QObject>

class QtMainThread : public QObject, public mmp::MainThread
{
    Q_OBJECT
public:
    using QObject::QObject;
    void Invoke(const std::function<void()>& call) override;
    void ServeUntil(const std::function<bool()>& finished) override;
};
