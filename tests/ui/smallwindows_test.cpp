// The small windows and the boxes in front of the main window, the keyboard on their buttons,
// and the upload's count and time left. Runs in the program's own Application, whose rule
// makes Enter press a focused button.
#include "controls.h"
#include "sim/virtualmeter.h"
#include "tests/support/boxanswerer.h"
#include "tests/support/virtualstack.h"
#include "ui/application.h"
#include "ui/mainform.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <chrono>
#include <fstream>

using mmp::test::AnswerNextBox;
using mmp::test::AnswerNextFileDialog;
using mmp::test::Find;
using mmp::test::MainControls;
using mmp::test::SeenBox;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 10000;

// The four windows, the progress window on a clock that the test sets.
struct Windows
{
    explicit Windows(mmp::BluetoothStack* stack = nullptr, mmp::BTTimings timings = {})
        : main(stack, prompt, progress, wait, timings)
    {
    }

    std::chrono::steady_clock::time_point now{};
    SearchPrompt prompt;
    ProgressWindow progress{[this] { return now; }};
    WaitWindow wait;
    MainForm main;
    MainControls ui{main};

    // Shown and active, as the operator finds it.
    bool Show()
    {
        main.show();
        main.activateWindow();
        return QTest::qWaitForWindowActive(&main);
    }
};

// Whose window the window system is told this one belongs to: the title of its transient
// parent's widget.
QString TransientFor(const QWidget& window)
{
    const QWindow* handle = window.windowHandle();
    const QWindow* parent = handle != nullptr ? handle->transientParent() : nullptr;
    return parent != nullptr ? parent->title() : QString();
}

// What the first modal window other than a file dialog that chooses `path` was, once the code
// under test opened it. It is then answered as Escape would (No, OK, Cancel).
struct SeenDialog
{
    QString title;
    QString transientFor;
    QPoint offCentre; // from the main window's centre
    bool seen = false;
};

void AnswerNextDialog(SeenDialog& seen, const QWidget& main, const QString& path)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, &main, path] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (files != nullptr && !path.isEmpty()) {
            mmp::test::ChooseFile(*files, path);
            return;
        }
        timer->stop();
        timer->deleteLater();
        seen = {dialog->windowTitle(), TransientFor(*dialog),
                dialog->geometry().center() - main.geometry().center(), true};
        if (auto* box = qobject_cast<QMessageBox*>(dialog); box != nullptr) {
            QAbstractButton* answer = box->button(QMessageBox::No);
            box->button(answer != nullptr ? QMessageBox::No : QMessageBox::Ok)->click();
        } else {
            dialog->reject();
        }
    });
    timer->start();
}

// A file of 6 lines: 4 records, the first and the last line around them.
QString DataFile(const QTemporaryDir& dir, int records, bool valid = true)
{
    const QString path = dir.filePath(QStringLiteral("data.hex"));
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << ":020000040000FA\r\n";
    for (int i = 0; i < records; ++i) {
        out << ":0100" << i << "000" << i << "F" << i << "\r\n";
    }
    out << (valid ? ":00000001FF\r\n" : "00000001FF\r\n");
    return path;
}

using Notification = void (MainForm::*)();

mmp::BTTimings Quick()
{
    mmp::BTTimings timings;
    timings.keepAlive = 150ms;
    timings.searchPause = 10ms;
    timings.pause = 20ms;
    return timings;
}

} // namespace

class SmallWindowsTest : public QObject
{
    Q_OBJECT
private slots:
    void SmallWindowsStandInFrontOfTheMainWindow_data();
    void SmallWindowsStandInFrontOfTheMainWindow();
    void BoxesAndFileDialogsStandInFrontOfTheMainWindow_data();
    void BoxesAndFileDialogsStandInFrontOfTheMainWindow();
    void SearchPromptCancelsOnceWhicheverWayItIsAsked_data();
    void SearchPromptCancelsOnceWhicheverWayItIsAsked();
    void FocusReturnsToTheLinkButtonAfterTheWaitWindow();
    void EnterPressesTheFocusedButton_data();
    void EnterPressesTheFocusedButton();
    void UploadShowsRecordsSentAndTimeLeft_data();
    void UploadShowsRecordsSentAndTimeLeft();
    void ProgressWindowHasItsLineBelowTheBar();
    void ClosingDuringAnUploadKeepsTheProgressInFront();
};

// ---- In front of the main window ---------------------------------------------------------

void SmallWindowsTest::SmallWindowsStandInFrontOfTheMainWindow_data()
{
    QTest::addColumn<Notification>("show");
    QTest::addColumn<Notification>("hide");
    QTest::addColumn<QString>("window");
    QTest::addColumn<bool>("mainEnabled"); // while it shows
    QTest::newRow("search prompt") << &MainForm::ShowSearching << &MainForm::HideSearching
                                   << QStringLiteral("TForm5") << false;
    QTest::newRow("Wait") << &MainForm::ShowConnecting << &MainForm::HideConnecting
                          << QStringLiteral("TForm8") << false;
    QTest::newRow("progress") << Notification{} << &MainForm::EndUploadProgress
                              << QStringLiteral("TForm7") << true;
}

void SmallWindowsTest::SmallWindowsStandInFrontOfTheMainWindow()
{
    QFETCH(Notification, show);
    QFETCH(Notification, hide);
    QFETCH(QString, window);
    QFETCH(bool, mainEnabled);
    Windows w;
    QVERIFY(w.Show());
    AuxWindow* small = window == QLatin1String("TForm5")   ? static_cast<AuxWindow*>(&w.prompt)
                       : window == QLatin1String("TForm8") ? static_cast<AuxWindow*>(&w.wait)
                                                           : &w.progress;
    for (int time = 0; time < 2; ++time) { // a window shown again is set up again
        if (show != nullptr) {
            (w.main.*show)();
        } else {
            w.main.BeginUploadProgress(4);
        }
        QVERIFY(small->isVisible());
        QCOMPARE(TransientFor(*small), w.main.windowTitle());
        QCOMPARE(small->geometry().center(), w.main.geometry().center());
        // Its own window, not the main window's child: the main window may be disabled.
        QCOMPARE(small->parentWidget(), nullptr);
        QCOMPARE(w.main.isEnabled(), mainEnabled);
        QVERIFY(small->isEnabled());
        (w.main.*hide)();
        QVERIFY(!small->isVisible());
        w.main.move(w.main.pos() + QPoint(40, 30));
    }
}

void SmallWindowsTest::BoxesAndFileDialogsStandInFrontOfTheMainWindow_data()
{
    using File = std::function<QString(const QTemporaryDir&)>; // the file chosen first, if any
    using Open = std::function<void(Windows&)>;
    QTest::addColumn<QString>("title");
    QTest::addColumn<File>("file");
    QTest::addColumn<Open>("open");
    const File none = [](const QTemporaryDir&) { return QString(); };
    const auto row = [](const char* name, const char* title, const File& file, const Open& open) {
        QTest::newRow(name) << QString::fromUtf8(title) << file << open;
    };
    row("no radio", "Error", none, [](Windows& w) { w.main.ReportNoRadio(); });
    row("link lost", "Error", none, [](Windows& w) { w.main.ReportLinkLost(); });
    row("connection failed", "Error", none,
        [](Windows& w) { w.main.ReportConnectFailed(mmp::ConnectFailure::NotAnswering); });
    row("revert question", "Confirm", none, [](Windows& w) { w.ui.Button6->click(); });
    row("data file dialog", "Open INHEX32 file", none, [](Windows& w) { w.ui.Button3->click(); });
    row("template dialog", "Save range maping template", none,
        [](Windows& w) { w.ui.Button7->click(); });
    row(
        "invalid data file", "Error",
        [](const QTemporaryDir& dir) { return DataFile(dir, 4, false); },
        [](Windows& w) { w.ui.Button3->click(); });
    row(
        "upload question", "Confirm upload",
        [](const QTemporaryDir& dir) { return DataFile(dir, 4); },
        [](Windows& w) { w.ui.Button3->click(); });
    row(
        "exception box", "Moisture Meter Programmer",
        [](const QTemporaryDir& dir) {
            const QString bad = dir.filePath(QStringLiteral("bad.dlx"));
            std::ofstream(bad.toStdString(), std::ios::binary) << "abc\r\n";
            return bad;
        },
        [](Windows& w) { w.ui.Button8->click(); });
}

void SmallWindowsTest::BoxesAndFileDialogsStandInFrontOfTheMainWindow()
{
    QFETCH(QString, title);
    QFETCH(std::function<QString(const QTemporaryDir&)>, file);
    QFETCH(std::function<void(Windows&)>, open);
    QTemporaryDir dir;
    Windows w;
    QVERIFY(w.Show());
    w.main.EnterConnectedView();
    SeenDialog seen;
    AnswerNextDialog(seen, w.main, file(dir));
    open(w);
    QTRY_VERIFY_WITH_TIMEOUT(seen.seen, kWaitMs);
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.transientFor, w.main.windowTitle());
    QVERIFY2(seen.offCentre.manhattanLength() <= 2,
             qPrintable(QStringLiteral("%1, %2").arg(seen.offCentre.x()).arg(seen.offCentre.y())));
}

// ---- The search prompt and the keyboard --------------------------------------------------

void SmallWindowsTest::SearchPromptCancelsOnceWhicheverWayItIsAsked_data()
{
    QTest::addColumn<std::function<void(SearchPrompt&)>>("ask");
    using Ask = std::function<void(SearchPrompt&)>;
    const auto key = [](Qt::Key pressed, Qt::KeyboardModifiers modifiers = {}) {
        return Ask([pressed, modifiers](SearchPrompt& prompt) {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus != nullptr ? focus : &prompt, pressed, modifiers);
        });
    };
    QTest::newRow("Cancel clicked") << Ask([](SearchPrompt& prompt) {
        QTest::mouseClick(Find<QPushButton>(prompt, "Button4"), Qt::LeftButton);
    });
    QTest::newRow("Space") << key(Qt::Key_Space);
    QTest::newRow("Return") << key(Qt::Key_Return);
    QTest::newRow("keypad Enter") << key(Qt::Key_Enter, Qt::KeypadModifier);
    QTest::newRow("Escape") << key(Qt::Key_Escape);
    // What the window manager's close (WM_DELETE_WINDOW, Alt+F4) arrives as.
    QTest::newRow("close") << Ask([](SearchPrompt& prompt) { prompt.close(); });
}

void SmallWindowsTest::SearchPromptCancelsOnceWhicheverWayItIsAsked()
{
    QFETCH(std::function<void(SearchPrompt&)>, ask);
    Windows w;
    QVERIFY(w.Show());
    auto* cancel = Find<QPushButton>(w.prompt, "Button4");
    QSignalSpy cancelled(&w.prompt, &SearchPrompt::cancelClicked);
    w.ui.Button1->setFocus();
    w.main.ShowSearching();
    // (A window counts as active while its transient parent is: ask the application.)
    QTRY_COMPARE(QApplication::activeWindow(), &w.prompt);
    QCOMPARE(QApplication::focusWidget(), cancel); // the keys reach Cancel
    ask(w.prompt);
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!cancel->isEnabled());
    QVERIFY(w.prompt.isVisible()); // until the worker's search has ended
    ask(w.prompt);                 // once is enough
    QCOMPARE(cancelled.count(), 1);
    w.main.HideSearching();
    QVERIFY(!w.prompt.isVisible());
    QTRY_COMPARE(QApplication::activeWindow(), &w.main);
    QCOMPARE(QApplication::focusWidget(), w.ui.Button1); // "Search and connect" again
}

// After the "Wait" window the keyboard has a place to go on from, whether or not the link opened.
void SmallWindowsTest::FocusReturnsToTheLinkButtonAfterTheWaitWindow()
{
    Windows w;
    QVERIFY(w.Show());
    w.ui.Button1->setFocus();
    w.main.ShowConnecting();
    w.main.HideConnecting();
    QTRY_COMPARE(QApplication::activeWindow(), &w.main);
    QCOMPARE(QApplication::focusWidget(), w.ui.Button1);
}

void SmallWindowsTest::EnterPressesTheFocusedButton_data()
{
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<int>("clicks");
    QTest::newRow("Return") << Qt::Key_Return << Qt::KeyboardModifiers{} << false << 1;
    QTest::newRow("keypad Enter") << Qt::Key_Enter << Qt::KeyboardModifiers{Qt::KeypadModifier}
                                  << false << 1;
    QTest::newRow("Space, as ever") << Qt::Key_Space << Qt::KeyboardModifiers{} << false << 1;
    QTest::newRow("Ctrl+Return is no press")
        << Qt::Key_Return << Qt::KeyboardModifiers{Qt::ControlModifier} << false << 0;
    QTest::newRow("a held Return presses once")
        << Qt::Key_Return << Qt::KeyboardModifiers{} << true << 1;
}

void SmallWindowsTest::EnterPressesTheFocusedButton()
{
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, autoRepeat);
    QFETCH(int, clicks);
    Windows w;
    QVERIFY(w.Show());
    w.main.EnterConnectedView();
    QSignalSpy clicked(w.ui.Button5, &QPushButton::clicked); // "Reset"
    QSignalSpy other(w.ui.Button2, &QPushButton::clicked);
    w.ui.Button5->setFocus(Qt::TabFocusReason);
    QTest::keyPress(w.ui.Button5, key, modifiers);
    if (autoRepeat) {
        const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : QString();
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, key, modifiers, text, true);
            QApplication::sendEvent(w.ui.Button5, &repeat);
        }
    }
    QTest::keyRelease(w.ui.Button5, key, modifiers);
    QCOMPARE(clicked.count(), clicks);
    QCOMPARE(other.count(), 0);
    // A disabled button takes no key.
    w.ui.Button5->setEnabled(false);
    QTest::keyClick(w.ui.Button5, key, modifiers);
    QCOMPARE(clicked.count(), clicks);
}

// ---- The upload's progress ---------------------------------------------------------------

void SmallWindowsTest::UploadShowsRecordsSentAndTimeLeft_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("millisecondsEach");
    QTest::addColumn<QString>("shown");
    const auto row = [](const char* name, int records, int sent, int millisecondsEach,
                        const char* shown) {
        QTest::newRow(name) << records << sent << millisecondsEach << QString::fromUtf8(shown);
    };
    row("before the first record", 312, 0, 0, "0 of 312 records");
    row("seconds", 10, 4, 500, "4 of 10 records, about 3 s left");
    row("minutes and seconds", 312, 12, 267, "12 of 312 records, about 1 min 21 s left");
    row("whole minutes", 100, 50, 2400, "50 of 100 records, about 2 min left");
    row("hours and minutes", 1000, 10, 6000, "10 of 1000 records, about 1 h 39 min left");
    row("a moment is a second", 3, 2, 1, "2 of 3 records, about 1 s left");
    row("the last record", 4, 4, 700, "4 of 4 records");
}

void SmallWindowsTest::UploadShowsRecordsSentAndTimeLeft()
{
    QFETCH(int, records);
    QFETCH(int, sent);
    QFETCH(int, millisecondsEach);
    QFETCH(QString, shown);
    Windows w;
    QVERIFY(w.Show());
    const auto* count = Find<QLabel>(w.progress, "Label2");
    const auto* bar = Find<QProgressBar>(w.progress, "ProgressBar1");
    w.progress.prepareUpload(QStringLiteral("/data/meter.hex"));
    w.now += 1h; // the clock's own start does not count
    w.main.BeginUploadProgress(static_cast<std::size_t>(records));
    QCOMPARE(count->text(), QStringLiteral("0 of %1 records").arg(records));
    for (int i = 1; i <= sent; ++i) {
        w.now += std::chrono::milliseconds(millisecondsEach);
        w.main.StepUploadProgress();
        // Each record shows at once.
        QVERIFY2(count->text().startsWith(QStringLiteral("%1 of %2 records").arg(i).arg(records)),
                 qPrintable(count->text()));
    }
    QCOMPARE(count->text(), shown);
    QCOMPARE(bar->value(), sent);
    QCOMPARE(Find<QLabel>(w.progress, "Label1")->text(),
             QStringLiteral("Uploading file: /data/meter.hex"));
    // A new upload counts from its own start.
    w.now += 1h;
    w.main.BeginUploadProgress(8);
    w.now += 2s;
    w.main.StepUploadProgress();
    QCOMPARE(count->text(), QStringLiteral("1 of 8 records, about 14 s left"));
}

void SmallWindowsTest::ProgressWindowHasItsLineBelowTheBar()
{
    Windows w;
    const auto* count = Find<QLabel>(w.progress, "Label2");
    const auto* bar = Find<QProgressBar>(w.progress, "ProgressBar1");
    QCOMPARE(bar->geometry(), QRect(12, 30, 297, 25));
    QCOMPARE(Find<QLabel>(w.progress, "Label1")->pos(), QPoint(12, 8));
    QVERIFY(count->geometry().top() > bar->geometry().bottom());
    QCOMPARE(count->x(), bar->x());
    // The window grows by the line's height, no more.
    QCOMPARE(w.progress.size(), QSize(321, 67 + count->height()));
    QVERIFY(w.progress.rect().contains(count->geometry()));
}

// "Exit" during an upload: the worker finishes it while the window waits, and the progress
// window goes on showing it, in front of the main window, to its end.
void SmallWindowsTest::ClosingDuringAnUploadKeepsTheProgressInFront()
{
    mmp::VirtualMeter meter;
    mmp::VirtualStack stack(meter);
    QTemporaryDir dir;
    Windows w(&stack, Quick());
    QVERIFY(w.Show());
    w.ui.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.main.worker()->linkState() == mmp::LinkState::Connected, kWaitMs);
    meter.Script(mmp::CmdUploadRecord, mmp::MeterFault::Delay(100ms), 8);
    SeenBox confirm;
    AnswerNextFileDialog(DataFile(dir, 8));
    AnswerNextBox(confirm, QMessageBox::Yes);
    w.ui.Button3->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.progress.isVisible(), kWaitMs);

    struct Seen
    {
        bool closing = false;
        bool visible = false;
        QString transientFor;
        int value = 0;
        QString count;
    } seen;
    QTimer::singleShot(450, &w.main, [&] {
        seen = {w.main.worker() != nullptr, w.progress.isVisible(), TransientFor(w.progress),
                Find<QProgressBar>(w.progress, "ProgressBar1")->value(),
                Find<QLabel>(w.progress, "Label2")->text()};
    });
    w.ui.Button4->click(); // "Exit": returns once the upload has ended
    QVERIFY(seen.closing);
    QVERIFY(seen.visible);
    QCOMPARE(seen.transientFor, w.main.windowTitle());
    QVERIFY2(seen.value > 0 && seen.value < 8, qPrintable(QString::number(seen.value)));
    QVERIFY2(seen.count.startsWith(QStringLiteral("%1 of 8 records, about").arg(seen.value)),
             qPrintable(seen.count));
    QVERIFY(!w.progress.isVisible());
    QCOMPARE(meter.uploadedRecords().size(), std::size_t{8});
}

int main(int argc, char** argv)
{
    Application app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    SmallWindowsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "smallwindows_test.moc"
