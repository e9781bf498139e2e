#pragma once
// A "Bluetooth" stack whose one meter sits behind a socket: a virtual meter listening on a
// Unix socket or on a TCP port, for trying scripts and for training without the device. The
// search always finds that meter at a fixed address; opening connects to the socket.

#include "link/bluetoothstack.h"
#include "sim/virtualmeteraddress.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mmp {

struct SocketEndpoint
{
    enum class Kind
    {
        Unix,
        Tcp,
    };
    Kind kind = Kind::Unix;
    std::string path; // Unix: the socket's path
    std::string host; // TCP: a dotted IPv4 address
    std::uint16_t port = 0;

    // "unix:PATH" or "tcp:A.B.C.D:PORT"; nothing for anything else.
    static std::optional<SocketEndpoint> Parse(std::string_view text);
    // Why Parse refuses text, in the words dlmx and the window give a user ("wanted unix:PATH
    // or tcp:127.0.0.1:PORT"); empty when it takes it.
    static std::string Problem(std::string_view text);
    std::string ToString() const;
};

// Why a virtual meter could not be reached: the socket's own reason, and what to do.
struct SocketFailureText
{
    std::string reason; // "nothing listens on tcp:127.0.0.1:5000 (Connection refused)"
    std::string remedy; // "Start the virtual meter there first: mmp-virtual-meter --tcp 5000"
};

class SocketStack final : public BluetoothStack
{
public:
    // The address the meter behind the socket answers to: the demonstration meter's.
    static constexpr BluetoothAddress kMeterAddress{kVirtualMeterAddress};

    explicit SocketStack(SocketEndpoint endpoint);

    const SocketEndpoint& endpoint() const { return m_endpoint; }
    // The system's reason why the last OpenStream could not connect ("Connection refused"),
    // kept because no ConnectFailure tells a socket's faults apart; empty after a connection.
    // Any thread: the worker's open sets it.
    std::error_code LastOpenError() const;
    // Whether an open's error says that nothing listens at the endpoint: the connection
    // refused, or no socket at the path.
    static bool NothingListens(std::error_code error);
    // The last OpenStream's failure in words: no Bluetooth reason fits a socket, its own does.
    SocketFailureText DescribeOpenFailure() const;

    void BindBluetoothFunctions() override { m_bound = true; }
    void UnbindBluetoothFunctions() override { m_bound = false; }
    bool BluetoothBound() const override { return m_bound; }
    // Finds the meter whenever the name is the meter's; the socket is tried only on opening.
    DeviceSearch FindDevice(std::string_view deviceName) override;
    // The one meter, its radio named by the endpoint ("unix:/tmp/meter").
    DeviceList FindDevices(std::string_view deviceName) override;
    // A blocking connection to the endpoint; nullptr when nothing listens there.
    std::unique_ptr<LinkStream> OpenStream(BluetoothAddress address) override;

private:
    const SocketEndpoint m_endpoint;
    bool m_bound = false;
    std::atomic<int> m_openError{0}; // errno, or WSAGetLastError() on Windows
};

} // namespace mmp
