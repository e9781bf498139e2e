// Starts the Moisture Meter Programmer: the windows, then the event loop.
#include "application.h"
#include "fontconfigpreload.h"
#include "mainform.h"
#include "progresswindow.h"
#include "searchprompt.h"
#include "waitwindow.h"

// The platform's own Bluetooth stack.
#ifdef _WIN32
#include "platform/windows/windowsstack.h"
using PlatformStack = mmp::WindowsStack;
#else
#include "platform/bluez/bluezlog.h"
#include "platform/bluez/bluezstack.h"
using PlatformStack = mmp::BluezStack;
#endif

int main(int argc, char** argv)
{
    FontConfigPreload fontConfig;
    Application app(argc, argv);
    fontConfig.wait();
#ifndef _WIN32
    // Silent unless switched on: QT_LOGGING_RULES="mmp.bluetooth.debug=true".
    mmp::InstallLinkLog();
#endif
    try {
        PlatformStack stack;
        // The small windows are hidden objects until the main window shows them; they are made
        // first so that they outlive it, as its closing may still show them.
        SearchPrompt searchPrompt;
        ProgressWindow progress;
        WaitWindow wait;
        MainForm mainForm(&stack, searchPrompt, progress, wait);
        mainForm.show();
        Application::exec();
    } catch (...) {
        Application::showCurrentException();
    }
    return 0;
}
