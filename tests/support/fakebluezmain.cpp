// mmp-fakebluez: a Bluetooth setting for demonstrations without the device, started by the
// tests' own launcher (FakeBluez). A private D-Bus bus with the fake BlueZ on it, holding one
// powered adapter (hci0) and the meter "Velmor-DLMX20k" (00:1A:7D:DA:71:13), whose Serial Port
// connections mmp-virtual-meter serves. Like a real meter, it keeps what is written to it from
// one connection to the next until this ends.
//
// The first line on standard output points the tool at that bus:
//   export DBUS_SYSTEM_BUS_ADDRESS='unix:path=...'
// then it runs until SIGINT (Ctrl+C) or SIGTERM and takes the bus, the fake and its meters with
// it. Messages go to standard error. scripts/fakebluez builds it and runs it.

#include "protocol/meterprotocol.h"
#include "tests/support/fakebluez.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
}

// A handler may do little more than write(): the event loop reads the pipe and ends. A signal
// ignored on entry stays ignored, as a shell's background job ignores SIGINT.
bool CatchStopSignals()
{
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction old = {};
        ::sigaction(signal, nullptr, &old);
        if (old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The meter: --meter, else $MMP_VIRTUAL_METER, else this build's.
    QString meter = qEnvironmentVariable("MMP_VIRTUAL_METER");
    QStringList options;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 == argc || (option != "--meter" && option != "--record" && option != "--log")) {
            std::fprintf(stderr, "usage: %s [--meter PATH] [--record FILE] [--log FILE]\n",
                         argv[0]);
            return kUsageError;
        }
        const QString path = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--meter") {
            meter = path;
        } else { // the meter runs in the fake's folder: paths as the caller meant them
            options << QString::fromLatin1(option) << QFileInfo(path).absoluteFilePath();
        }
    }
    if (!meter.isEmpty()) {
        meter = QFileInfo(meter).absoluteFilePath();
        if (!QFileInfo(meter).isExecutable()) {
            std::fprintf(stderr, "fakebluez: no meter program at %s\n", qPrintable(meter));
            return kFailed;
        }
    }

    QCoreApplication application(argc, argv); // QtDBus needs one
    if (!CatchStopSignals()) {
        std::perror("fakebluez: pipe");
        return kFailed;
    }
    QSocketNotifier stop(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &application, &QCoreApplication::quit);

    bool failed = false;
    mmp::test::FakeBluez::setFailureHandler([&failed](const QString& what) {
        std::fprintf(stderr, "fakebluez: %s\n", qPrintable(what));
        failed = true;
    });
    // Each connection is a meter process of its own: the record lives in a file between them.
    QTemporaryDir state;
    if (!state.isValid()) {
        std::fprintf(stderr, "fakebluez: no temporary folder: %s\n",
                     qPrintable(state.errorString()));
        return kFailed;
    }
    mmp::test::FakeBluez bluez;
    if (!bluez.running()) {
        return kFailed;
    }
    bluez.addMeter();
    bluez.setMeterCommand(options << QStringLiteral("--state")
                                  << state.filePath(QStringLiteral("record.hex")),
                          meter);
    if (failed) {
        return kFailed;
    }
    bluez.whenBluezEnds([&application] {
        std::fprintf(stderr, "fakebluez: the fake BlueZ ended by itself\n");
        application.exit(kFailed);
    });

    const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::printf("export DBUS_SYSTEM_BUS_ADDRESS='%s'\n", address.constData());
    std::fflush(stdout);
    std::fprintf(stderr, "fakebluez: BlueZ with hci0 and %.*s on %s; Ctrl+C ends it\n",
                 static_cast<int>(mmp::DeviceName.size()), mmp::DeviceName.data(),
                 address.constData());
    return application.exec();
}
