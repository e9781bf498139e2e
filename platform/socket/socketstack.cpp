#include "socketstack.h"

#include "protocol/meterprotocol.h"
#include "stream/loopback.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include "stream/winsocksession.h"
#include "stream/winsockstream.h"

#include <ws2tcpip.h>
#else
#include "stream/posixstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace mmp {
namespace {

#ifdef _WIN32
// Windows has no Unix sockets here: only TCP reaches a virtual meter.
constexpr bool kUnixSockets = false;
constexpr std::size_t kUnixPathSize = 0;

// The stream holds a session of Windows Sockets of its own. error: the reason of a failure,
// taken before the session's end can overwrite it.
std::unique_ptr<LinkStream> ConnectTcp(const std::string& host, std::uint16_t port, int& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = WSAEINVAL;
        return nullptr;
    }
    WinsockSession session = WinsockSession::Start();
    if (!session.started()) {
        error = session.error();
        return nullptr;
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return nullptr;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ::WSAGetLastError();
        ::closesocket(socket);
        return nullptr;
    }
    SendAtOnce(socket);
    return std::make_unique<WinsockStream>(socket, SocketFunctions::Real(), std::move(session));
}
#else
constexpr bool kUnixSockets = true;
constexpr std::size_t kUnixPathSize = sizeof(sockaddr_un::sun_path);

// The connected descriptor, or -1 with errno's reason in error, taken before close() runs.
int Connect(int family, const sockaddr* address, socklen_t size, int& error)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, address, size) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectUnix(const std::string& path, int& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, error);
}

int ConnectTcp(const std::string& host, std::uint16_t port, int& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = EINVAL;
        return -1;
    }
    const int fd =
        Connect(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, error);
    if (fd < 0) {
        return -1;
    }
    SendAtOnce(fd);
    return fd;
}
#endif

bool ValidHost(const std::string& host)
{
    in_addr ignored{};
    return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

} // namespace

std::optional<SocketEndpoint> SocketEndpoint::Parse(std::string_view text)
{
    SocketEndpoint endpoint;
    if (text.starts_with("unix:")) {
        if (!kUnixSockets) {
            return std::nullopt;
        }
        endpoint.kind = Kind::Unix;
        endpoint.path = text.substr(5);
        if (endpoint.path.empty() || endpoint.path.size() >= kUnixPathSize) {
            return std::nullopt;
        }
        return endpoint;
    }
    if (!text.starts_with("tcp:")) {
        return std::nullopt;
    }
    text.remove_prefix(4);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    endpoint.kind = Kind::Tcp;
    endpoint.host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    const auto [end, error] =
        std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
        endpoint.port == 0 || !ValidHost(endpoint.host)) {
        return std::nullopt;
    }
    return endpoint;
}

std::string SocketEndpoint::Problem(std::string_view text)
{
    if (!kUnixSockets && text.starts_with("unix:")) {
        return "unix:PATH is not supported on Windows: use tcp:127.0.0.1:PORT";
    }
    return Parse(text) ? std::string() : "wanted unix:PATH or tcp:127.0.0.1:PORT";
}

std::string SocketEndpoint::ToString() const
{
    return kind == Kind::Unix ? "unix:" + path : "tcp:" + host + ":" + std::to_string(port);
}

SocketStack::SocketStack(SocketEndpoint endpoint) : m_endpoint(std::move(endpoint))
{
}

DeviceSearch SocketStack::FindDevice(std::string_view deviceName)
{
    DeviceSearch search;
    search.radioFound = m_bound;
    search.found = m_bound && deviceName == DeviceName;
    if (search.found) {
        search.address = kMeterAddress;
        search.radio = m_endpoint.ToString(); // the window names it beside the meter
    }
    return search;
}

DeviceList SocketStack::FindDevices(std::string_view deviceName)
{
    return FindDeviceAsList(deviceName, m_endpoint.ToString());
}

std::error_code SocketStack::LastOpenError() const
{
    const int error = m_openError;
    return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

bool SocketStack::NothingListens(std::error_code error)
{
#ifdef _WIN32
    return error.value() == WSAECONNREFUSED;
#else
    return error.value() == ECONNREFUSED || error.value() == ENOENT;
#endif
}

SocketFailureText SocketStack::DescribeOpenFailure() const
{
    const std::error_code error = LastOpenError();
    const std::string why = error ? " (" + error.message() + ")" : std::string();
    if (!NothingListens(error)) {
        return {"could not connect to " + m_endpoint.ToString() + why, ""};
    }
    const std::string start = m_endpoint.kind == SocketEndpoint::Kind::Unix
                                  ? "--socket " + m_endpoint.path
                                  : "--tcp " + std::to_string(m_endpoint.port);
    return {"nothing listens on " + m_endpoint.ToString() + why,
            "Start the virtual meter there first: mmp-virtual-meter " + start};
}

std::unique_ptr<LinkStream> SocketStack::OpenStream(BluetoothAddress address)
{
    m_openError = 0;
    if (!m_bound || address != kMeterAddress) {
        return nullptr;
    }
    int error = 0;
#ifdef _WIN32
    std::unique_ptr<LinkStream> stream = ConnectTcp(m_endpoint.host, m_endpoint.port, error);
#else
    const int fd = m_endpoint.kind == SocketEndpoint::Kind::Unix
                       ? ConnectUnix(m_endpoint.path, error)
                       : ConnectTcp(m_endpoint.host, m_endpoint.port, error);
    std::unique_ptr<LinkStream> stream = fd < 0 ? nullptr : std::make_unique<PosixStream>(fd);
#endif
    m_openError = error;
    return stream;
}

} // namespace mmp
