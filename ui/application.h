#pragma once
// The application object and its exception box: the one place where an error that escapes an
// operator's handler, or the start, is shown. It also gives every window of the program the
// keyboard's rule for push buttons that the meter's operators know from Windows: Enter, as
// Space, presses the button that has the focus.

#include <QApplication>
#include <exception>

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    // Shows the error being handled (call it inside a catch block) in the exception box: the
    // application's name as its title, the error's whole message, an error icon. A thrown
    // object that is no std::exception shows an empty message. Zero characters show as "\0";
    // a message too long to lay out in a moment (a template line of a megabyte) loses its
    // middle. Details, when given, say where and why (a file, its line, the rule it breaks).
    static void showCurrentException(QWidget* parent = nullptr, const QString& details = {});

    // Runs one of the operator's handlers. An error escaping it is shown in the exception box
    // over window, and the program goes on: Qt's event and signal code must never see it.
    template <class Handler> static void runHandler(QWidget* window, Handler&& handler) noexcept
    {
        try {
            handler();
        } catch (...) {
            showCurrentException(window);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
