#pragma once
// The application object: the one place where an error that escapes an event handler is shown
// in the exception box, after which the program goes on.

#include <QApplication>
#include <exception>

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // The exception box: the application's name as its title, the message, an error icon.
    // Zero characters show as "\0"; a message too long to lay out in a moment (a template
    // line of a megabyte) loses its middle.
    static void ShowException(const QString& message, QWidget* parent = nullptr);
    // An error's whole message, also where what() would end early.
    static QString ExceptionText(const std::exception& error);
};
