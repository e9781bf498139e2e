// mmp-virtual-meter: plays the meter on a Unix socket or a loopback TCP port (one connection
// after another) or on an inherited, connected descriptor (one connection, then exit), so that
// the tool and its tests can run without the device. On Windows only the TCP port.

#include "files/fileio.h"
#include "tcplistener.h"
#include "virtualmeter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#ifndef _WIN32
#include "stream/posixstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

// Set by OnSignal, read by the accept loop in ServeSocket and handed to the meter and to ServeTcp,
// so that one signal ends whichever of them is running.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Exit status for bad arguments and for a record or log file that cannot be opened; EXIT_FAILURE
// is kept for trouble while serving.
constexpr int kUsageError = 2;
// The longest the accept loop waits before it looks at g_stop again, in milliseconds.
constexpr int kPollMs = 200;

// Runs in signal context, where little more than storing to a lock-free atomic is allowed; the
// serving code does the closing down.
void OnSignal(int)
{
    g_stop = true;
}

// Returns the exit status so that a caller can report and leave in one statement. The help option
// drops that status and exits with success.
int Usage(const char* why)
{
    std::fprintf(stderr,
                 "mmp-virtual-meter: %s\n"
                 "usage: mmp-virtual-meter (--socket PATH | --tcp PORT | --fd N) [--record FILE]\n"
                 "                         [--state FILE] [--keep-record] [--log FILE]\n"
                 "  --socket PATH  listen on a Unix stream socket, serve one connection after "
                 "another\n"
                 "  --fd N         serve the connected descriptor N until the peer closes it\n"
                 "  --tcp PORT     listen on 127.0.0.1:PORT (0: any free port), serve one "
                 "connection after another\n"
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

#ifndef _WIN32
// Listens on path and serves clients strictly in turn until g_stop is set, then closes the
// listener and removes the socket file.
int ServeSocket(mmp::VirtualMeter& meter, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs room too, so a path exactly as long as sun_path is refused; the
    // copy below takes size() + 1 bytes.
    if (path.size() >= sizeof(address.sun_path)) {
        return Usage("socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat existing
    {
    };
    // bind fails on a name that already exists, so an old socket has to go first. Anything else at
    // that path is left alone and makes bind fail.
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
    std::printf("mmp-virtual-meter: listening on %s\n", path.c_str());
    // Through a pipe stdout is fully buffered, so without the flush a waiting parent process would
    // not see the line. By now the listener already accepts connections.
    std::fflush(stdout);
    while (!g_stop) {
        pollfd ready{listener, POLLIN, 0};
        // A timeout gives 0 and an interrupting signal gives -1; both lead back to the g_stop
        // test.
        if (::poll(&ready, 1, kPollMs) <= 0) {
            continue;
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        mmp::PosixStream stream(connection);
        // No other client is accepted until this returns; those who connect meanwhile wait in the
        // listen queue.
        meter.Serve(stream, g_stop);
    }
    ::close(listener);
    ::unlink(path.c_str());
    return EXIT_SUCCESS;
}

int ServeDescriptor(mmp::VirtualMeter& meter, int fd)
{
    // Proves only that the number is an open descriptor, not that it is connected. A closed one
    // counts as a usage error.
    if (::fcntl(fd, F_GETFD) < 0) {
        return Usage("--fd: not an open descriptor");
    }
    mmp::PosixStream stream(fd);
    const auto end = meter.Serve(stream, g_stop);
    return end == mmp::VirtualMeter::ServeEnd::StreamFailed ? EXIT_FAILURE : EXIT_SUCCESS;
}
#endif

} // namespace

// Reads all options before acting on them, then sets up the meter in a fixed order: start record,
// state file, write behaviour, log, signal handlers. Serving comes last and its result is the exit
// status.
int main(int argc, char** argv)
{
    std::optional<std::string> socketPath;
    std::optional<int> fd;
    std::optional<std::uint16_t> tcpPort;
    std::optional<std::string> statePath;
    bool keepRecord = false;
    std::optional<std::string> recordPath;
    std::optional<std::string> logPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Options without a value must be handled before the check for a following argument, or
        // they would fail as the last word of the command line.
        if (option == "--keep-record") {
            keepRecord = true;
            continue;
        }
        if (option == "--help" || option == "-h") {
            Usage("plays the Velmor-DLMX20k meter");
            return EXIT_SUCCESS;
        }
        if (i + 1 >= argc) {
            return Usage("missing value");
        }
        // Takes the next word whatever it looks like, so "--socket --log" listens on a path named
        // "--log".
        const char* value = argv[++i];
        if (option == "--socket") {
            socketPath = value;
        } else if (option == "--fd") {
            char* end = nullptr;
            const long number = std::strtol(value, &end, 10);
            // An empty value and trailing characters, as in "3x", are refused. A number too large
            // for long comes back as LONG_MAX or LONG_MIN and fails the range test.
            if (*value == '\0' || *end != '\0' || number < 0 || number > 65535) {
                return Usage("--fd needs a descriptor number");
            }
            fd = static_cast<int>(number);
        } else if (option == "--tcp") {
            char* end = nullptr;
            const long number = std::strtol(value, &end, 10);
            // The upper limit also makes the cast to 16 bits below lossless; 0 is allowed and asks
            // for any free port.
            if (*value == '\0' || *end != '\0' || number < 0 || number > 65535) {
                return Usage("--tcp needs a port number");
            }
            tcpPort = static_cast<std::uint16_t>(number);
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
    // Each has_value() counts as 0 or 1: --fd with --tcp gives 2 and is refused, as is 0 for none.
    // Repeating one option still counts once, and its last value holds.
    if (socketPath.has_value() + fd.has_value() + tcpPort.has_value() != 1) {
        return Usage("give exactly one of --socket, --fd and --tcp");
    }
#ifdef _WIN32
    if (!tcpPort) {
        return Usage("only --tcp on Windows");
    }
#endif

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
            // Comes after --record, so a record in the state file replaces that one. The result is
            // ignored on purpose, unlike for --record.
            meter.LoadRecordText(mmp::ReadFileBytes(*statePath));
        } catch (const mmp::FileError&) {
        }
        // The path is captured by value, so the observer does not depend on statePath.
        meter.setRecordObserver([path = *statePath](const mmp::ParamBlock& record) {
            // EncodeParamBlock writes the checksum into its argument, and the observed record is
            // const.
            mmp::ParamBlock copy = record;
            char text[mmp::kParamTextLength];
            mmp::EncodeParamBlock(copy, text); // the meter checks the checksum before storing
            try {
                // text has no terminating zero, so its length is passed along. A failed write is
                // reported but does not stop the meter.
                mmp::ReplaceFile(path, std::string(text, sizeof text) + "\n");
            } catch (const mmp::FileError& error) {
                std::fprintf(stderr, "mmp-virtual-meter: %s\n", error.what());
            }
        });
    }
    meter.setKeepRecord(keepRecord);
    std::FILE* log = nullptr;
    if (logPath) {
        // Append mode keeps the lines of earlier runs.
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

#ifdef _WIN32
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const int status = mmp::ServeTcp(meter, *tcpPort, g_stop);
#else
    struct sigaction action
    {
    };
    // The structure starts zeroed, so SA_RESTART is off and a blocking accept or read returns with
    // EINTR instead of carrying on after the signal.
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // The check for exactly one endpoint guarantees that fd has a value when the last branch is
    // reached.
    const int status = tcpPort      ? mmp::ServeTcp(meter, *tcpPort, g_stop)
                       : socketPath ? ServeSocket(meter, *socketPath)
                                    : ServeDescriptor(meter, *fd);
#endif
    // The observer holds the raw log pointer, so it is detached before the file is closed.
    meter.setFrameObserver(nullptr);
    if (log != nullptr) {
        std::fclose(log);
    }
    return status;
}
