#pragma once
// Names as they arrive. During a search BlueZ tells of each device it finds (InterfacesAdded)
// and of each name it learns (PropertiesChanged of Device1); a meter without extended inquiry
// response gets its name only after the full inquiry, by a remote name request. The watch
// lives on the profile's thread and wakes the worker, waiting in its search round, as soon as
// a device of the wanted name shows up; the worker then compares BlueZ's devices itself.

#include <QByteArray>
#include <QDBusMessage>
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mmp {

class NameWatch : public QObject
{
    Q_OBJECT

public:
    // Worker's thread. From now on a device of this name (UTF-8, byte for byte) counts as
    // arrived; an empty name: none does.
    void watchFor(const QByteArray& name);
    // Worker's thread. Waits until a device of the name arrived since the last call, or until
    // the deadline; whether one arrived.
    bool waitForArrival(std::chrono::steady_clock::time_point deadline);

public Q_SLOTS:
    // The signals of org.bluez, whole.
    void interfacesAdded(const QDBusMessage& signal);
    void propertiesChanged(const QDBusMessage& signal);

private:
    void arrived(const QVariant& name);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_name;
    bool m_arrived = false;
};

} // namespace mmp
