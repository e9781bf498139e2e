#include "bluezcaller.h"

#include "bluezlog.h"
#include "blueznames.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>

namespace mmp {

bool CalledByBluez(const QDBusContext& context)
{
    if (!context.calledFromDBus()) {
        return false;
    }
    const QDBusMessage& call = context.message();
    const QString owner = context.connection().interface()->serviceOwner(bluez::kService).value();
    const bool fromBluez = !owner.isEmpty() && call.service() == owner;
    qCDebug(lcBluetooth).noquote()
        << call.interface().section(QLatin1Char('.'), -1) + QLatin1Char('.') + call.member()
        << "from" << call.service() << (fromBluez ? "taken" : "refused: not org.bluez's owner");
    if (!fromBluez) {
        context.sendErrorReply(bluez::kErrorRejected,
                               QStringLiteral("Only BlueZ calls this object"));
    }
    return fromBluez;
}

} // namespace mmp
