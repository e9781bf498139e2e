// Starts the Moisture Meter Programmer: the four windows in their order, then the event loop.
#include "application.h"
#include "estconn.h"
#include "infoform.h"
#include "mainform.h"
#include "progress.h"

#include <exception>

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
    Application app(argc, argv);
#ifndef _WIN32
    // Silent unless switched on: QT_LOGGING_RULES="mmp.bluetooth.debug=true".
    mmp::InstallLinkLog();
#endif
    try {
        PlatformStack stack;
        TForm4 form4(&stack);
        TForm5 form5(&form4);
        TForm7 form7(&form4);
        TForm8 form8(&form4);
        form4.AttachWindows(&form5, &form7, &form8);
        form4.show();
        Application::exec();
    } catch (const std::exception& error) {
        Application::ShowException(Application::ExceptionText(error));
    } catch (...) {
        Application::ShowException(QString());
    }
    return 0;
}
