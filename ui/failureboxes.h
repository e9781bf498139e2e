#pragma once
// The boxes that tell the operator what failed and what to do about it: the window's own
// words where it has them, the core's (shared with dlmx) for why a link did not open, the
// socket's behind --via; and the one question a failure asks, whether to mend a lost pairing.

#include <QString>
#include <cstddef>

class QWidget;
namespace mmp {
class BluetoothAddress;
class SocketStack;
enum class ConnectFailure;
struct DataFileCheck;
} // namespace mmp

class FailureBoxes
{
public:
    explicit FailureBoxes(QWidget& window);

    // Why a link did not open: the reason the status line gives, and the box's whole text.
    struct Words
    {
        QString reason;
        QString text;
    };
    static Words describe(mmp::ConnectFailure failure);
    // A virtual meter behind --via: no Bluetooth reason fits, the socket's own does.
    static Words describe(const mmp::SocketStack& socket);

    // The worker's two errors.
    void noRadio() const;
    void linkLost() const;
    void notConnected(const Words& words) const;
    // The remedy for a lost pairing at hand: true when the operator wants this PC's pairing with
    // the meter gone and the meter searched and paired anew.
    bool mayRepair(const mmp::BluetoothAddress& meter, const QString& reason) const;
    // A search that ended without the meter, having seen this many devices without a name.
    void namelessDevices(std::size_t count) const;
    // A data file that fails its check: the box says what is wrong (rule), its details where.
    void dataFileRefused(const QString& path, const mmp::DataFileCheck& check,
                         const QString& rule) const;
    // A template whose first line is no number of ranges, shown as the conversion error being
    // handled (call it inside the catch block), with where and what the line must be.
    void templateRefused(const QString& path) const;

private:
    QWidget& m_window;
};
