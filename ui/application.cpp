#include "application.h"

#include <QIcon>
#include <QMessageBox>
#include <exception>

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Moisture Meter Programmer"));
    setApplicationVersion(QStringLiteral("1.06"));
    setOrganizationName(QStringLiteral("VELMOR"));
    setDesktopFileName(QStringLiteral("moisture-meter-programmer"));
    Q_INIT_RESOURCE(resources); // the icon lives in a static library
    setWindowIcon(QIcon(QStringLiteral(":/icons/moisture-meter-programmer.png")));
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowException(QString::fromUtf8(error.what()), activeWindow());
    } catch (...) {
        ShowException(QString(), activeWindow());
    }
    return false;
}

void Application::ShowException(const QString& message, QWidget* parent)
{
    QMessageBox::critical(parent, QCoreApplication::applicationName(), message);
}
