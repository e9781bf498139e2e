#include "bluezlog.h"

#include "link/linklog.h"

#include <QString>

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
