#pragma once
// Answers the next modal window (message box, file dialog or the question for a PIN) the way an
// operator would, once the code under test has opened it.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

namespace mmp::test {

// The titles of the program's other windows on the screen beside the modal one.
inline QStringList OtherVisibleWindows(const QWidget* modal)
{
    QStringList titles;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (window != modal && window->isVisible()) {
            titles << window->windowTitle();
        }
    }
    return titles;
}

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool seen = false;
    QStringList otherWindows; // visible beside the box
    QString details;          // the box's details, when it has any
    QStringList buttons;      // the texts of its buttons, in the box's order
};

// What a message box shows.
inline SeenBox SeeBox(const QMessageBox& box)
{
    QStringList buttons;
    for (const QAbstractButton* button : box.buttons()) {
        buttons << button->text();
    }
    return {box.windowTitle(),         box.text(),         box.icon(), true,
            OtherVisibleWindows(&box), box.detailedText(), buttons};
}

// Presses button on the next message box and records what it showed.
inline void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton button = QMessageBox::Ok)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        seen = SeeBox(*box);
        timer->stop();
        timer->deleteLater();
        box->button(button)->click();
    });
    timer->start();
}

// Picks path in the open file dialog and accepts it. The path is typed into the dialog's name
// line, as an operator does: selectFile() leaves that line alone once it has the focus, and a
// dialog that has given it the focus already would then accept nothing and stay open.
inline void ChooseFile(QFileDialog& dialog, const QString& path)
{
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name != nullptr) {
        name->setText(path);
    } else {
        dialog.selectFile(path);
    }
    static_cast<QDialog&>(dialog).accept(); // QFileDialog hides accept()
}

// Picks path in the next file dialog (an empty path cancels it) and records its title.
inline void AnswerNextFileDialog(const QString& path, QString* title = nullptr)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path, title] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (title != nullptr) {
            *title = dialog->windowTitle();
        }
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        ChooseFile(*dialog, path);
    });
    timer->start();
}

// The question for a PIN, when it is the modal window in front: a dialog with a hidden line.
inline QDialog* ActivePinDialog()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || qobject_cast<QMessageBox*>(dialog) != nullptr) {
        return nullptr;
    }
    auto* line = dialog->findChild<QLineEdit*>();
    return line != nullptr && line->echoMode() != QLineEdit::Normal ? dialog : nullptr;
}

struct SeenPinDialog
{
    QString title;
    QString text;        // its labels' texts, one a line
    bool hidden = false; // the PIN shows as dots, never in the clear
    Qt::WindowModality modality = Qt::NonModal;
    QString inFrontOf;        // the title of the window it stands in front of
    QStringList otherWindows; // visible beside it
    bool okEnabled = false;   // once the PIN was typed
    bool seen = false;
};

// Types pin into the next PIN dialog key by key and presses OK; an empty pin presses Cancel. An
// OK that the typed PIN leaves disabled cannot be pressed: the dialog is cancelled instead.
inline void AnswerNextPinDialog(SeenPinDialog& seen, const QString& pin)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, pin] {
        QDialog* dialog = ActivePinDialog();
        if (dialog == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        auto* line = dialog->findChild<QLineEdit*>();
        QStringList texts;
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            texts << label->text();
        }
        const QWidget* parent = dialog->parentWidget();
        seen = {dialog->windowTitle(),
                texts.join(QLatin1Char('\n')),
                line->echoMode() == QLineEdit::Password,
                dialog->windowModality(),
                parent != nullptr ? parent->window()->windowTitle() : QString(),
                OtherVisibleWindows(dialog),
                false,
                true};
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        if (!pin.isEmpty()) {
            QTest::keyClicks(line, pin);
            QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
            seen.okEnabled = ok->isEnabled();
            if (seen.okEnabled) {
                ok->click();
                return;
            }
        }
        buttons->button(QDialogButtonBox::Cancel)->click();
    });
    timer->start();
}

} // namespace mmp::test
