// The virtual meter on a loopback TCP port, on Linux and on Windows alike.

#include "protocol/meterprotocol.h"
#include "sim/tcplistener.h"
#include "sim/virtualmeter.h"
#include "stream/loopback.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "stream/winsockstream.h"

#include <ws2tcpip.h>
#else
#include "stream/posixstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mmp {
namespace {

using namespace std::chrono_literals;

// A client of 127.0.0.1:port; nullptr when it cannot connect.
std::unique_ptr<LinkStream> ConnectTo(std::uint16_t port)
{
    sockaddr_in address = LoopbackAddress(port);
#ifdef _WIN32
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // No stream holds the socket yet when the connection fails, so it has to be closed here.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(client);
        return nullptr;
    }
    return std::make_unique<WinsockStream>(client, SocketFunctions::Real(), WinsockSession());
#else
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        return nullptr;
    }
    return std::make_unique<PosixStream>(client);
#endif
}

// Collects a reply that TCP may deliver in several pieces. The 5 seconds apply to each wait and
// not to the whole. On a timeout, a closed connection or an error the result is shorter than
// count, so callers check its size.
std::vector<std::uint8_t> Receive(LinkStream& stream, std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::size_t total = 0;
    while (total < count && stream.WaitReadable(5s) == LinkStream::Wait::Readable) {
        const auto got = stream.Receive(bytes.data() + total, count - total);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    bytes.resize(total);
    return bytes;
}

TEST(TcpListenerTest, ServesOneConnectionAfterAnother)
{
    VirtualMeter meter;
    TcpListener listener;
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number is
    // known only after Listen.
    ASSERT_TRUE(listener.Listen(0));
    ASSERT_NE(listener.port(), 0);
    std::atomic<bool> stop{false};
    // The thread uses the meter, the listener and the flag by reference. Setting the flag and
    // joining at the end of the test stops that use before they are destroyed.
    std::thread server([&] { listener.Serve(meter, stop); });

    for (int connection = 0; connection < 2; ++connection) {
        const auto client = ConnectTo(listener.port());
        ASSERT_NE(client, nullptr);
        const std::uint8_t read = CmdReadParameters;
        ASSERT_TRUE(client->Send(&read, 1));
        const auto reply = Receive(*client, kRecordFrameLength);
        ASSERT_EQ(reply.size(), kRecordFrameLength);
        EXPECT_EQ(reply.front(), CmdReadParameters);
        EXPECT_EQ(reply[kRecordFrameLength - 2], 0x0D);
        EXPECT_EQ(reply.back(), 0x0A);
        // Closing ends this connection, which lets the one serving thread turn to the next client.
        client->Close();
    }
    // The meter counts frames across connections. Waiting for both before stopping makes sure they
    // are logged when the commands are compared.
    EXPECT_TRUE(meter.WaitForFrames(2, 5s));
    stop = true;
    server.join();
    EXPECT_EQ(meter.commands(), (std::vector<std::uint8_t>{CmdReadParameters, CmdReadParameters}));
}

TEST(TcpListenerTest, PortInUseIsRefused)
{
    TcpListener first;
    ASSERT_TRUE(first.Listen(0));
    TcpListener second;
    // The first listener is still in scope and holds the port.
    EXPECT_FALSE(second.Listen(first.port()));
}

} // namespace
} // namespace mmp
