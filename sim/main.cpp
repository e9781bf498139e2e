// mmp-virtual-meter: plays the meter on a Unix socket or a loopback TCP port (one connection
// after another) or on an inherited, connected descriptor (one connection, then exit), so that
// the tool and its tests can run without the device.

#include "files/fileio.h"
#include "link/posixstream.h"
#include "virtualmeter.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

constexpr int kUsageError = 2;
constexpr int kPollMs = 200;

void OnSignal(int)
{
    g_stop = true;
}

int Usage(const char* why)
{
    std::fprintf(stderr,
                 "mmp-virtual-meter: %s\n"
                 "usage: mmp-virtual-meter (--socket PATH | --tcp PORT | --fd N) [--record FILE]\n"
                 "                         [--state FILE] [--keep-record] [--log FILE]\n"
                 "  --socket PATH  listen on a Unix stream socket, serve one connection after "
                 "another\n"
                 "  --tcp PORT     the same on 127.0.0.1:PORT; 0 picks a free port (the "
                 "listening line names it)\n"
                 "  --fd N         serve the connected descriptor N until the peer closes it\n"
                 "  --record FILE  the parameter record: 514 hexadecimal digits\n"
                 "  --state FILE   the meter's memory across runs: start from FILE when it holds "
                 "a record,\n"
                 "                 and rewrite it with every record a write stores\n"
                 "  --keep-record  acknowledge writes but keep the old record (a faulty meter)\n"
                 "  --log FILE     append one line per received frame: command byte in hex, "
                 "frame length\n",
                 why);
    return kUsageError;
}

// One connection after another until SIGTERM; the listening line tells the caller where.
void ServeListener(mmp::VirtualMeter& meter, int listener, const std::string& where)
{
    std::printf("mmp-virtual-meter: listening on %s\n", where.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0) {
            continue;
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        mmp::PosixStream stream(connection);
        meter.Serve(stream, g_stop);
    }
    ::close(listener);
}

int ServeTcp(mmp::VirtualMeter& meter, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    socklen_t length = sizeof address;
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("mmp-virtual-meter: tcp");
        return EXIT_FAILURE;
    }
    ServeListener(meter, listener, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    return EXIT_SUCCESS;
}

int ServeSocket(mmp::VirtualMeter& meter, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return Usage("socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat existing
    {
    };
    if (::stat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path.c_str()); // left behind by an earlier run
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::perror("mmp-virtual-meter: socket");
        return EXIT_FAILURE;
    }
    ServeListener(meter, listener, path);
    ::unlink(path.c_str());
    return EXIT_SUCCESS;
}

int ServeDescriptor(mmp::VirtualMeter& meter, int fd)
{
    if (::fcntl(fd, F_GETFD) < 0) {
        return Usage("--fd: not an open descriptor");
    }
    mmp::PosixStream stream(fd);
    const auto end = meter.Serve(stream, g_stop);
    return end == mmp::VirtualMeter::ServeEnd::StreamFailed ? EXIT_FAILURE : EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::string> socketPath;
    std::optional<int> fd;
    std::optional<int> tcpPort;
    std::optional<std::string> recordPath;
    std::optional<std::string> statePath;
    bool keepRecord = false;
    std::optional<std::string> logPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage("plays the Velmor-DLMX20k meter");
            return EXIT_SUCCESS;
        }
        if (option == "--keep-record") {
            keepRecord = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage("missing value");
        }
        const char* value = argv[++i];
        if (option == "--socket") {
            socketPath = value;
        } else if (option == "--fd") {
            char* end = nullptr;
            const long number = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || number < 0 || number > 65535) {
                return Usage("--fd needs a descriptor number");
            }
            fd = static_cast<int>(number);
        } else if (option == "--tcp") {
            char* end = nullptr;
            const long number = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || number < 0 || number > 65535) {
                return Usage("--tcp needs a port number (0 picks a free one)");
            }
            tcpPort = static_cast<int>(number);
        } else if (option == "--state") {
            statePath = value;
        } else if (option == "--record") {
            recordPath = value;
        } else if (option == "--log") {
            logPath = value;
        } else {
            return Usage("unknown option");
        }
    }
    if (int{socketPath.has_value()} + int{tcpPort.has_value()} + int{fd.has_value()} != 1) {
        return Usage("give exactly one of --socket, --tcp and --fd");
    }

    mmp::VirtualMeter meter;
    if (recordPath) {
        try {
            if (!meter.LoadRecordText(mmp::ReadFileBytes(*recordPath))) {
                return Usage("--record: the file does not hold 514 hexadecimal digits");
            }
        } catch (const mmp::FileError& error) {
            std::fprintf(stderr, "mmp-virtual-meter: %s\n", error.what());
            return kUsageError;
        }
    }
    if (statePath) {
        // A state file that is missing or holds no record yet leaves the start record as it is.
        try {
            meter.LoadRecordText(mmp::ReadFileBytes(*statePath));
        } catch (const mmp::FileError&) {
        }
        meter.setRecordObserver([path = *statePath](const mmp::ParamBlock& record) {
            mmp::ParamBlock copy = record;
            char text[mmp::kParamTextLength];
            mmp::EncodeParamBlock(copy, text); // the meter checks the checksum before storing
            try {
                mmp::ReplaceFile(path, std::string(text, sizeof text) + "\n");
            } catch (const mmp::FileError& error) {
                std::fprintf(stderr, "mmp-virtual-meter: %s\n", error.what());
            }
        });
    }
    meter.setKeepRecord(keepRecord);
    std::FILE* log = nullptr;
    if (logPath) {
        log = std::fopen(logPath->c_str(), "a");
        if (log == nullptr) {
            std::perror("mmp-virtual-meter: --log");
            return kUsageError;
        }
        meter.setFrameObserver([log](const mmp::MeterFrame& frame) {
            // Flushed at once: tests read the file while the meter runs.
            std::fprintf(log, "%02X %zu\n", frame.command, frame.bytes.size());
            std::fflush(log);
        });
    }

    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    const int status = socketPath ? ServeSocket(meter, *socketPath)
                       : tcpPort  ? ServeTcp(meter, *tcpPort)
                                  : ServeDescriptor(meter, *fd);
    meter.setFrameObserver(nullptr);
    meter.setRecordObserver(nullptr);
    if (log != nullptr) {
        std::fclose(log);
    }
    return status;
}
