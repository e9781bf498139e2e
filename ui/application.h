#pragma once
// The application object: the one place where an error that escapes an event handler is shown
// in the exception box, after which the program goes on.

#include <QApplication>

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // The exception box: the application's name as its title, the message, an error icon.
    static void ShowException(const QString& message, QWidget* parent = nullptr);
};
