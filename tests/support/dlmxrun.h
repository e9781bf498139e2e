#pragma once
// dlmx run as a user runs it, for the test programs that run it: its outcome, a terminal for its
// standard error, and a virtual meter of this process behind a Unix socket (--via). Every
// dlmx run gets a service history of its own in a temporary folder (MMP_HISTORY and
// XDG_DATA_HOME), never the developer's.

#include "protocol/meterprotocol.h"
#include "record/paramblock.h"
#include "sim/virtualmeter.h"
#include "stream/posixstream.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mmp::test {

struct Outcome
{
    int exitCode = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// A pseudo-terminal for dlmx's standard error: what a person at a terminal sees.
class Terminal
{
public:
    Terminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_master, 0);
        EXPECT_EQ(::grantpt(m_master), 0);
        EXPECT_EQ(::unlockpt(m_master), 0);
        m_terminal = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_terminal, 0);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal()
    {
        ::close(m_terminal);
        ::close(m_master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int terminal() const { return m_terminal; }
    // Reads what was written since, without the CR that the terminal puts before each LF.
    void Drain()
    {
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(m_master, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < count; ++i) {
                if (buffer[i] != '\r') {
                    m_seen += buffer[i];
                }
            }
        }
    }
    const std::string& seen() const { return m_seen; }

private:
    int m_master = -1;
    int m_terminal = -1; // kept open here too, so that nothing written is lost at dlmx's end
    std::string m_seen;
};

// dlmx with these arguments, to its end (it inherits DBUS_SYSTEM_BUS_ADDRESS, MMP_HISTORY and
// XDG_DATA_HOME); with a terminal, its standard error is that terminal.
Outcome Dlmx(const QStringList& arguments,
             std::chrono::milliseconds timeout = std::chrono::seconds(60),
             Terminal* terminal = nullptr);
std::string Describe(const Outcome& run);
std::string ReadAll(const QString& path);
void WriteAll(const QString& path, const std::string& bytes);
// The record with its checksum set.
ParamBlock Checked(ParamBlock record);
// A record that the JSON form must carry byte for byte: a date that is no date, control and
// high bytes in the text, no active range, reserved bytes set.
ParamBlock Awkward();
// The 514 digits of the record, its checksum set.
std::string WireText(ParamBlock record);
std::vector<std::uint8_t> Commands(const VirtualMeter& meter);
// The service history that every dlmx of this test program keeps when a test names none.
QString DefaultTestHistory();

// A VirtualMeter behind a Unix socket of its own, in this process: every frame it gets is
// there to look at, and its faults are scripted per test.
class SocketMeter
{
public:
    explicit SocketMeter(const QString& path) : m_path(path.toStdString())
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool listening =
            m_listener >= 0 &&
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 4) == 0;
        EXPECT_TRUE(listening);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SocketMeter()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }

    QString via() const { return QString::fromStdString("unix:" + m_path); }
    VirtualMeter meter;

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                PosixStream stream(connection);
                meter.Serve(stream, m_stop);
            }
        }
    }

    std::string m_path;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class DlmxViaTest : public testing::Test
{
protected:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_dir;
    SocketMeter m_socket{m_dir.filePath(QStringLiteral("meter.sock"))};
    VirtualMeter& m_meter = m_socket.meter;
};

} // namespace mmp::test
