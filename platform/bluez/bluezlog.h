#pragma once
// The logging category of the Bluetooth layer and the link, "mmp.bluetooth": debug lines only,
// off unless switched on (QT_LOGGING_RULES="mmp.bluetooth.debug=true"). The BlueZ stack writes
// each D-Bus call with its outcome and duration; the worker's lines (link/linklog.h) reach it
// through InstallLinkLog.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QLoggingCategory>

namespace mmp {

Q_DECLARE_LOGGING_CATEGORY(lcBluetooth)

// Makes the link's lines debug lines of the category. The program calls it once at its start.
void InstallLinkLog();

// A blocking call, written to the log with what came of it and how long it took.
QDBusMessage LoggedCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs = -1);
// Writes a call that was sent at `sent` and answered with reply.
void LogCall(const QDBusMessage& call, const QDBusMessage& reply, const QElapsedTimer& sent);

} // namespace mmp
