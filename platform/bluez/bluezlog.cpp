#include "bluezlog.h"

#include "stream/linklog.h"

#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QString>
#include <utility>

namespace mmp {

Q_LOGGING_CATEGORY(lcBluetooth, "mmp.bluetooth", QtWarningMsg)

void InstallLinkLog()
{
    SetLinkLogSink({[] { return lcBluetooth().isDebugEnabled(); },
                    [](std::string_view line) {
                        qCDebug(lcBluetooth).noquote()
                            << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
                    }});
}

QDBusMessage LoggedCall(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs)
{
    QElapsedTimer sent;
    sent.start();
    QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    LogCall(call, reply, sent);
    return reply;
}

void WhenAnswered(const QDBusPendingCall& pending, QObject* context,
                  std::function<void(const QDBusMessage& reply)> answered)
{
    // The watcher is made on context's thread; one made after the answer came still reports it.
    QMetaObject::invokeMethod(context, [context, pending, answered = std::move(answered)] {
        auto* watcher = new QDBusPendingCallWatcher(pending, context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                         [answered](QDBusPendingCallWatcher* done) {
                             answered(done->reply());
                             done->deleteLater();
                         });
    });
}

void LoggedCallLater(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
                     std::function<void(const QDBusMessage& reply)> answered)
{
    QElapsedTimer sent;
    sent.start();
    WhenAnswered(bus.asyncCall(call), context,
                 [call, sent, answered = std::move(answered)](const QDBusMessage& reply) {
                     LogCall(call, reply, sent);
                     answered(reply);
                 });
}

void LogCall(const QDBusMessage& call, const QDBusMessage& reply, const QElapsedTimer& sent)
{
    if (!lcBluetooth().isDebugEnabled()) {
        return;
    }
    QString outcome;
    if (reply.type() == QDBusMessage::ReplyMessage) {
        outcome = QStringLiteral("done");
    } else if (reply.type() == QDBusMessage::ErrorMessage) {
        outcome = reply.errorName();
    } else {
        outcome = QStringLiteral("no answer");
    }
    qCDebug(lcBluetooth).noquote().nospace()
        << "D-Bus " << call.service() << ' ' << call.path() << ' ' << call.interface() << '.'
        << call.member() << " -> " << outcome << " ("
        << QString::number(static_cast<double>(sent.nsecsElapsed()) / 1e6, 'f', 1) << " ms)";
}

} // namespace mmp
