#pragma once
// The logging category of the Bluetooth layer and the link, "mmp.bluetooth": debug lines only,
// off unless switched on (QT_LOGGING_RULES="mmp.bluetooth.debug=true"). The BlueZ stack writes
// each D-Bus call with its outcome and duration; the worker's lines (stream/linklog.h) reach it
// through InstallLinkLog.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <functional>

class QObject;

namespace mmp {

Q_DECLARE_LOGGING_CATEGORY(lcBluetooth)

// Makes the link's lines debug lines of the category. The program calls it once at its start.
void InstallLinkLog();

// A blocking call, written to the log with what came of it and how long it took.
QDBusMessage LoggedCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs = -1);
// Writes a call that was sent at `sent` and answered with reply.
void LogCall(const QDBusMessage& call, const QDBusMessage& reply, const QElapsedTimer& sent);
// Runs answered with the reply on context's thread once the pending call is answered, also when
// it was answered already.
void WhenAnswered(const QDBusPendingCall& pending, QObject* context,
                  std::function<void(const QDBusMessage& reply)> answered);
// Sends the call now, without waiting; answered runs on context's thread with the answer, which
// is logged like a blocking call's.
void LoggedCallLater(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
                     std::function<void(const QDBusMessage& reply)> answered);

} // namespace mmp
