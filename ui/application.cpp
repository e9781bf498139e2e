#include "application.h"

#include "files/strtoint.h"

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
        ShowException(ExceptionText(error), activeWindow());
    } catch (...) {
        ShowException(QString(), activeWindow());
    }
    return false;
}

void Application::ShowException(const QString& message, QWidget* parent)
{
    constexpr qsizetype kLongest = 1024;
    constexpr qsizetype kEnd = 64; // what is wrong is said at the end
    QString shown = message.size() <= kLongest
                        ? message
                        : message.left(kLongest - 1 - kEnd) + QChar(0x2026) + message.right(kEnd);
    // As C writes it: the fonts Debian installs have no glyph for U+2400 SYMBOL FOR NULL.
    shown.replace(QChar(0), QLatin1String("\\0"));
    QMessageBox::critical(parent, QCoreApplication::applicationName(), shown);
}

QString Application::ExceptionText(const std::exception& error)
{
    if (const auto* conversion = dynamic_cast<const mmp::ConversionError*>(&error)) {
        return QString::fromStdString(conversion->message());
    }
    return QString::fromUtf8(error.what());
}
