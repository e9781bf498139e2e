// Starts the Moisture Meter Programmer: the windows, then the event loop.
#include "application.h"
#include "fontconfigpreload.h"
#include "mainform.h"
#include "platform/socket/socketstack.h"
#include "progresswindow.h"
#include "searchprompt.h"
#include "waitwindow.h"

#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <optional>

// The platform's own Bluetooth stack.
#ifdef _WIN32
#include "platform/windows/windowslog.h"
#include "platform/windows/windowsstack.h"
using PlatformStack = mmp::WindowsStack;
#else
#include "platform/bluez/bluezlog.h"
#include "platform/bluez/bluezstack.h"
using PlatformStack = mmp::BluezStack;
#endif

namespace {

// Exit code of a command line the program cannot follow, as dlmx's.
constexpr int kExitUsage = 2;

// What --via asks for: a virtual meter behind a socket instead of the radio, or, when problem
// is not empty, a command line to refuse.
struct ViaOption
{
    std::optional<mmp::SocketEndpoint> endpoint;
    QString problem;
};

// "--via VALUE" or "--via=VALUE", once at most. Every other argument is left as it always was
// (Qt's own are gone: the application took them).
ViaOption readVia(const QStringList& arguments)
{
    ViaOption via;
    std::optional<QString> value;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        std::optional<QString> given;
        if (argument == QLatin1String("--via")) {
            if (i + 1 == arguments.size()) {
                via.problem = QStringLiteral("--via needs a value: unix:PATH or "
                                             "tcp:127.0.0.1:PORT");
                return via;
            }
            given = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--via="))) {
            given = argument.mid(6);
        } else {
            continue;
        }
        if (value) {
            via.problem = QStringLiteral("--via is given more than once");
            return via;
        }
        value = given;
    }
    if (!value) {
        return via;
    }
    // A path as the file system spells it.
    const std::string text = QFile::encodeName(*value).toStdString();
    const std::string problem = mmp::SocketEndpoint::Problem(text);
    if (!problem.empty()) {
        via.problem = QStringLiteral("--via %1: %2").arg(*value, QString::fromStdString(problem));
        return via;
    }
    via.endpoint = mmp::SocketEndpoint::Parse(text);
    return via;
}

// A window program may have no terminal to write to (on Windows it never has): the box says it,
// and standard error too for whoever started it from one.
int refuse(const QString& problem)
{
    std::fprintf(stderr, "moisture-meter-programmer: %s\n", problem.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, QStringLiteral("Error"), problem);
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    FontConfigPreload fontConfig;
    Application app(argc, argv);
    fontConfig.wait();
    // Silent unless switched on: QT_LOGGING_RULES="mmp.bluetooth.debug=true".
#ifdef _WIN32
    mmp::InstallWindowsLog(false);
#else
    mmp::InstallLinkLog();
#endif
    const ViaOption via = readVia(QCoreApplication::arguments());
    if (!via.problem.isEmpty()) {
        return refuse(via.problem);
    }
    try {
        // --via: the virtual meter behind a socket, for trying the window without a radio.
        std::unique_ptr<mmp::BluetoothStack> stack;
        if (via.endpoint) {
            stack = std::make_unique<mmp::SocketStack>(*via.endpoint);
        } else {
            stack = std::make_unique<PlatformStack>();
        }
        // The small windows are hidden objects until the main window shows them; they are made
        // first so that they outlive it, as its closing may still show them.
        SearchPrompt searchPrompt;
        ProgressWindow progress;
        WaitWindow wait;
        MainForm mainForm(stack.get(), searchPrompt, progress, wait);
        mainForm.show();
        Application::exec();
    } catch (...) {
        Application::showCurrentException();
    }
    return 0;
}
