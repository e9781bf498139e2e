#include "application.h"

#include "files/strtoint.h"

#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QPixmapCache>
#include <QPushButton>
#include <exception>

namespace {

// What the box says for the error being handled: the whole message, also where what() would
// end early at a zero character.
QString currentExceptionText()
{
    try {
        throw;
    } catch (const mmp::ConversionError& conversion) {
        return QString::fromStdString(conversion.message());
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QString();
    }
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Moisture Meter Programmer"));
    setApplicationVersion(QStringLiteral("1.06"));
    setOrganizationName(QStringLiteral("VELMOR"));
    setDesktopFileName(QStringLiteral("moisture-meter-programmer"));
    Q_INIT_RESOURCE(resources); // the icon lives in a static library
    // Read as the PNG it is: a reader left to guess loads every image plugin to ask it.
    QImageReader icon(QStringLiteral(":/icons/moisture-meter-programmer.png"), "png");
    icon.setAutoDetectImageFormat(false);
    setWindowIcon(QPixmap::fromImage(icon.read()));
    // The style draws each button's and selector's face into a pixmap of its size and state and
    // keeps it for the next paint: for this window's few dozen controls a quarter of a megabyte
    // held for the program's life to spare the drawing of a gradient now and then. They are
    // drawn anew each time instead.
    QPixmapCache::setCacheLimit(0);
    installEventFilter(this);
}

bool Application::eventFilter(QObject* watched, QEvent* event)
{
    // Qt presses a focused push button on Enter only where it is a dialog's auto-default
    // button; the main window's buttons would take only Space.
    if (event->type() == QEvent::KeyPress) {
        auto* button = qobject_cast<QPushButton*>(watched);
        const auto* key = static_cast<const QKeyEvent*>(event);
        const bool enter = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (enter && button != nullptr && !button->autoDefault() && button->isEnabled()) {
            if (!key->isAutoRepeat()) { // one press, one click, however long it is held
                button->click();
            }
            return true;
        }
    }
    return QApplication::eventFilter(watched, event);
}

void Application::showCurrentException(QWidget* parent, const QString& details)
{
    constexpr qsizetype kLongest = 1024;
    constexpr qsizetype kEnd = 64; // what is wrong is said at the end
    const QString message = currentExceptionText();
    QString shown = message.size() <= kLongest
                        ? message
                        : message.left(kLongest - 1 - kEnd) + QChar(0x2026) + message.right(kEnd);
    // As C writes it: the fonts Debian installs have no glyph for U+2400 SYMBOL FOR NULL.
    shown.replace(QChar(0), QLatin1String("\\0"));
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), shown,
                    QMessageBox::Ok, parent);
    box.setDetailedText(details);
    box.exec();
}
