// The window's service history with the real worker and the virtual meter behind it, on a real
// X display: what a read and a write leave in the store, the history window's lists and
// comparison, a past record loaded and sent back, and a store that cannot be written.
#include "controls.h"
#include "history/historystore.h"
#include "sim/virtualmeter.h"
#include "tests/support/boxanswerer.h"
#include "tests/support/postgresserver.h"
#include "tests/support/silentserver.h"
#include "tests/support/virtualstack.h"
#include "ui/editmarks.h"
#include "ui/historysetting.h"
#include "ui/historywindow.h"
#include "ui/mainform.h"
#include "ui/recordcomparison.h"
#include "windowtimings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>
#include <QtTest>
#include <sys/socket.h>
#include <unistd.h>

using EditMarks::Mark;
using EditMarks::MarkOf;
using mmp::test::AnswerNextBox;
using mmp::test::AnswerNextFileDialog;
using mmp::test::Find;
using mmp::test::MainControls;
using mmp::test::QuickWindowTimings;
using mmp::test::SeenBox;

Q_DECLARE_METATYPE(mmp::ParamBlock)

namespace {

constexpr int kWaitMs = 10000;

const std::string kMeterAddress = "00:1A:7D:DA:71:13";

// The meter, its stack and the windows, with the history in a folder of the test's own.
struct Bench
{
    QTemporaryDir dir;
    QString history;
    mmp::VirtualMeter meter;
    mmp::VirtualStack stack{meter};
    TForm5 prompt;
    TForm7 progress;
    TForm8 wait;
    std::unique_ptr<TForm4> main;
    std::unique_ptr<MainControls> ui;

    // location: the store, as MMP_HISTORY names it; a SQLite file in the folder by default;
    // kFromSetting: MMP_HISTORY unset, the window's setting chooses.
    static inline const QString kFromSetting = QStringLiteral("(the window's setting)");
    explicit Bench(const QString& location = {})
    {
        if (location == kFromSetting) {
            qunsetenv("MMP_HISTORY");
            history = HistorySetting::sharedUri();
        } else {
            history =
                location.isEmpty() ? dir.filePath(QStringLiteral("history.sqlite3")) : location;
            qputenv("MMP_HISTORY", history.toUtf8());
        }
        main = std::make_unique<TForm4>(&stack, prompt, progress, wait, QuickWindowTimings());
        ui = std::make_unique<MainControls>(*main);
        main->show();
        main->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(main.get()));
    }
    ~Bench()
    {
        if (HistoryWindow* window = historyWindow()) {
            window->close();
        }
        main->close();
        ui.reset();
        main.reset();
    }

    bool Connected() const { return ui->Button1->property("Tag").toInt() == 1; }

    bool Connect()
    {
        ui->Button1->click();
        return QTest::qWaitFor(
            [&] {
                return Connected() && ui->Edit1->text() == QStringLiteral("4660") &&
                       main->worker()->linkState() == mmp::LinkState::Connected;
            },
            kWaitMs);
    }

    // The events the store holds, oldest first; none while it cannot be read.
    std::vector<mmp::HistoryEvent> Events() const
    {
        try {
            return mmp::OpenHistoryStore(history.toStdString())->Events({});
        } catch (const mmp::HistoryError&) {
            return {};
        }
    }
    std::vector<mmp::HistoryEvent> EventsOf(mmp::HistoryKind kind) const
    {
        std::vector<mmp::HistoryEvent> found;
        for (const mmp::HistoryEvent& event : Events()) {
            if (event.kind == kind) {
                found.push_back(event);
            }
        }
        return found;
    }

    static HistoryWindow* historyWindow()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* history = qobject_cast<HistoryWindow*>(window)) {
                return history;
            }
        }
        return nullptr;
    }

    // Ctrl+H, as the operator presses it in the main window; returns the window once it shows
    // what the store holds.
    HistoryWindow* OpenHistory()
    {
        HistoryWindow* window = ShowHistory();
        return window != nullptr && QTest::qWaitFor([&] { return HasRead(*window); }, kWaitMs)
                   ? window
                   : nullptr;
    }

    // The window has the store's answer: it no longer says that it is reading.
    static bool HasRead(HistoryWindow& window)
    {
        return !window.findChild<QLabel*>(QStringLiteral("StoreLabel"))
                    ->text()
                    .startsWith(QStringLiteral("Reading"));
    }

    // Ctrl+H; returns the window as soon as it shows.
    HistoryWindow* ShowHistory()
    {
        main->activateWindow();
        if (!QTest::qWaitForWindowActive(main.get())) {
            return nullptr;
        }
        QTest::keyClick(main.get(), Qt::Key_H, Qt::ControlModifier);
        HistoryWindow* window = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                window = historyWindow();
                return window != nullptr && window->isVisible();
            },
            kWaitMs);
        return shown ? window : nullptr;
    }

    // Reads the meter, then sends it serial number 4242 and calibration coefficient 1234;
    // waits until the store holds both events.
    bool ReadThenWrite()
    {
        if (!Connect()) {
            return false;
        }
        ui->Edit1->setText(QStringLiteral("4242"));
        ui->Edit3->setText(QStringLiteral("1234"));
        ui->Button2->click();
        return QTest::qWaitFor([&] { return meter.record().SerialNo == 4242; }, kWaitMs) &&
               QTest::qWaitFor([&] { return !EventsOf(mmp::HistoryKind::Write).empty(); }, kWaitMs);
    }
};

QStringList RowTexts(const QTreeWidget& list, int column)
{
    QStringList texts;
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        texts << list.topLevelItem(i)->text(column);
    }
    return texts;
}

void ChooseEvent(QTreeWidget& events, const QString& kindPrefix)
{
    events.clearSelection();
    for (int i = 0; i < events.topLevelItemCount(); ++i) {
        if (events.topLevelItem(i)->text(1).startsWith(kindPrefix)) {
            events.setCurrentItem(events.topLevelItem(i));
            events.topLevelItem(i)->setSelected(true);
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no %1 event listed").arg(kindPrefix)));
}

// The screen as the operator sees it, when MMP_SCREENSHOT_DIR names a folder for it.
void Screenshot(const QString& name)
{
    const QString folder = qEnvironmentVariable("MMP_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        QTest::qWait(300);
        QProcess::execute(
            QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"), QDir(folder).filePath(name)});
    }
}

} // namespace

class HistoryWindowTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Run alone, too, the program's settings and spool stay out of the user's folders.
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            if (qEnvironmentVariableIsEmpty(variable)) {
                qputenv(variable, m_home.filePath(QString::fromLatin1(variable)).toUtf8());
            }
        }
    }
    void ReadAndWriteKeepTheirRecordsByteForByte();
    void HistoryWindowListsTheMeterAndItsEvents();
    void UploadKeepsItsFileHashAndRecordsSent();
    void ComparisonNamesTheChangedFields_data();
    void ComparisonNamesTheChangedFields();
    void LoadIntoEditorThenSendRestoresTheOldRecord();
    void UnavailableHistoryIsNotedOnceAndTheWorkGoesOn_data();
    void UnavailableHistoryIsNotedOnceAndTheWorkGoesOn();
    void SharedHistorySettingKeepsNoPassword();
    void SharedPostgreSQLHistoryTakesTheWindowsEvents();
    void AServerThatDoesNotAnswerHoldsNoWindow();

private:
    QTemporaryDir m_home;
};

void HistoryWindowTest::ReadAndWriteKeepTheirRecordsByteForByte()
{
    Bench bench;
    const mmp::ParamWireBytes read = mmp::ToWireBytes(bench.meter.record());
    QVERIFY(bench.ReadThenWrite());
    const mmp::ParamWireBytes written = mmp::ToWireBytes(bench.meter.record());

    const auto reads = bench.EventsOf(mmp::HistoryKind::Read);
    QCOMPARE(reads.size(), std::size_t{1});
    QVERIFY(reads[0].record.has_value());
    QVERIFY(*reads[0].record == read);
    QCOMPARE(reads[0].address, kMeterAddress);
    QCOMPARE(reads[0].serial, std::optional<std::uint16_t>(4660));

    const auto writes = bench.EventsOf(mmp::HistoryKind::Write);
    QCOMPARE(writes.size(), std::size_t{1});
    const mmp::HistoryEvent& write = writes[0];
    QVERIFY(write.record && *write.record == written);
    QVERIFY(write.before && *write.before == read);
    QCOMPARE(write.acknowledged, std::optional<bool>(true));
    QCOMPARE(write.address, kMeterAddress);
    QVERIFY(!write.station.empty() && !write.operatorName.empty());
    QVERIFY(write.time >= reads[0].time);
}

void HistoryWindowTest::HistoryWindowListsTheMeterAndItsEvents()
{
    Bench bench;
    QVERIFY(bench.ReadThenWrite());
    HistoryWindow* window = bench.OpenHistory();
    QVERIFY(window != nullptr);
    QCOMPARE(window->windowTitle(), QStringLiteral("Service history"));
    // Beside the main window, which stays usable: modeless, transient for it.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(window->windowHandle()->transientParent() == bench.main->windowHandle());
    // As X knows it, where the window manager reads it.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()),
                                          QStringLiteral("WM_TRANSIENT_FOR")});
    QVERIFY(xprop.waitForFinished(kWaitMs));
    QCOMPARE(QString::fromLatin1(xprop.readAllStandardOutput()).trimmed(),
             QStringLiteral("WM_TRANSIENT_FOR(WINDOW): window id # 0x%1")
                 .arg(bench.main->winId(), 0, 16));

    auto* meters = Find<QTreeWidget>(*window, "MeterList");
    QCOMPARE(meters->topLevelItemCount(), 1);
    QCOMPARE(meters->topLevelItem(0)->text(0), QStringLiteral("4242"));
    QCOMPARE(meters->topLevelItem(0)->text(1), QString::fromStdString(kMeterAddress));
    QVERIFY(!meters->topLevelItem(0)->text(2).isEmpty());

    // The newest first; the local time shown, the UTC in the tip.
    auto* events = Find<QTreeWidget>(*window, "EventList");
    const QStringList kinds = RowTexts(*events, 1);
    QCOMPARE(kinds.size(), 2);
    QCOMPARE(kinds[0], QStringLiteral("write, acknowledged"));
    QCOMPARE(kinds[1], QStringLiteral("read"));
    QVERIFY(events->topLevelItem(0)->toolTip(0).startsWith(QStringLiteral("UTC: ")));
    QVERIFY(!events->topLevelItem(0)->text(2).isEmpty()); // station
    QVERIFY(!events->topLevelItem(0)->text(3).isEmpty()); // operator

    // The write chosen: what the meter held against what was sent, by the editor's names.
    ChooseEvent(*events, QStringLiteral("write"));
    auto* comparison = Find<QTreeWidget>(*window, "ComparisonList");
    QCOMPARE(RowTexts(*comparison, 0), (QStringList{QStringLiteral("Serial No."),
                                                    QStringLiteral("Calibration coefficient")}));
    QCOMPARE(RowTexts(*comparison, 1),
             (QStringList{QStringLiteral("4660"), QStringLiteral("1000")}));
    QCOMPARE(RowTexts(*comparison, 2),
             (QStringList{QStringLiteral("4242"), QStringLiteral("1234")}));
    // All fields, the differences marked.
    Find<QCheckBox>(*window, "OnlyDifferences")->setChecked(false);
    QVERIFY(comparison->topLevelItemCount() > 10);
    for (int i = 0; i < comparison->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = comparison->topLevelItem(i);
        const bool changed = row->text(0) == QLatin1String("Serial No.") ||
                             row->text(0) == QLatin1String("Calibration coefficient");
        QCOMPARE(row->font(0).bold(), changed);
    }
    Find<QCheckBox>(*window, "OnlyDifferences")->setChecked(true);
    Screenshot(QStringLiteral("history-window.png"));

    // Escape closes it, wherever the focus is in it.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    for (QWidget* focus :
         std::initializer_list<QWidget*>{Find<QLineEdit>(*window, "SharedUri"), events}) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Escape);
        QTRY_VERIFY(!window->isVisible());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
}

void HistoryWindowTest::UploadKeepsItsFileHashAndRecordsSent()
{
    Bench bench;
    const QString file = bench.dir.filePath(QStringLiteral("data.hex"));
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(":020000040000FA\r\n");
        for (int i = 0; i < 4; ++i) { // a data file has 4n + 2 lines
            const std::string digit = std::to_string(i);
            out.write((":0100" + digit + "000" + digit + "F" + digit + "\r\n").c_str());
        }
        out.write(":00000001FF\r\n");
    }
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray sha256 = QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256);
    QVERIFY(bench.Connect());
    SeenBox confirm;
    AnswerNextFileDialog(file);
    AnswerNextBox(confirm, QMessageBox::Yes);
    bench.ui->Button3->click();
    QVERIFY(confirm.seen);
    // The upload is in the history from its start; its end makes it final.
    QTRY_VERIFY_WITH_TIMEOUT(bench.EventsOf(mmp::HistoryKind::Upload).size() == 1 &&
                                 bench.EventsOf(mmp::HistoryKind::Upload).front().acknowledged,
                             kWaitMs);
    const mmp::HistoryEvent upload = bench.EventsOf(mmp::HistoryKind::Upload).front();
    QCOMPARE(QString::fromStdString(upload.file), file);
    QCOMPARE(QByteArray::fromStdString(upload.fileSha256), sha256.toHex());
    QCOMPARE(upload.recordsSent, std::size_t{4});
    QCOMPARE(upload.recordCount, std::size_t{4});
    QCOMPARE(upload.acknowledged, std::optional<bool>(true));
    QCOMPARE(upload.address, kMeterAddress);

    HistoryWindow* window = bench.OpenHistory();
    QVERIFY(window != nullptr);
    auto* events = Find<QTreeWidget>(*window, "EventList");
    QCOMPARE(events->topLevelItem(0)->text(1), QStringLiteral("upload"));
    QVERIFY(events->topLevelItem(0)->text(4).startsWith(
        QStringLiteral("data.hex (4 of 4 records sent)")));
    QVERIFY(events->topLevelItem(0)->toolTip(4).contains(QString::fromLatin1(sha256.toHex())));
}

void HistoryWindowTest::ComparisonNamesTheChangedFields_data()
{
    QTest::addColumn<mmp::ParamBlock>("later");
    QTest::addColumn<QString>("difference");
    const mmp::ParamBlock held = mmp::VirtualMeter::DefaultRecord();
    mmp::ParamBlock rec = held;
    rec.ServiceDate = {26, 11, 13};
    QTest::newRow("a date, as a date")
        << rec << QStringLiteral("Date of service: 2024-01-16 \u2192 2026-12-14");
    rec = held;
    rec.ManufactureDate = {0, 0, 0};
    QTest::newRow("a date the meter has not set")
        << rec << QStringLiteral("Date of manufacture: 2023-05-10 \u2192 not set");
    rec = held;
    rec.CalibrationCoefficient = 987;
    QTest::newRow("the coefficient")
        << rec << QStringLiteral("Calibration coefficient: 1000 \u2192 987");
    rec = held;
    rec.RangeMap[7] = 14;
    QTest::newRow("a range entry") << rec << QStringLiteral("Range entry 7: 8 \u2192 14");
    rec = held;
    rec.RangeMap[150] = 3;
    QTest::newRow("a range entry beyond the active ones")
        << rec << QStringLiteral("Range entry 150: 151 \u2192 3");
    rec = held;
    std::fill(rec.InfoText.begin(), rec.InfoText.end(), 0);
    const std::string info = "Kiln 3 \xE4"; // the meter's code page
    std::copy(info.begin(), info.end(), rec.InfoText.begin());
    QTest::newRow("the info text")
        << rec
        << QStringLiteral("Info: \u201CVelmor DLMX20k\u201D \u2192 \u201CKiln 3 \u00E4\u201D");
    rec = held;
    rec.PrintoutFlag = 0;
    QTest::newRow("the printout") << rec << QStringLiteral("Measurements printout: on \u2192 off");
    rec = held;
    rec.UsageCount = {0xFF, 0xFF, 0xFF};
    QTest::newRow("the usage count, signed") << rec << QStringLiteral("Usage count: 300 \u2192 -1");
}

void HistoryWindowTest::ComparisonNamesTheChangedFields()
{
    QFETCH(mmp::ParamBlock, later);
    QFETCH(QString, difference);
    const mmp::ParamBlock earlier = mmp::VirtualMeter::DefaultRecord();
    // As the store keeps them: the wire form's bytes.
    const auto changed = RecordComparison::differences(
        RecordComparison::compare(mmp::ToWireBytes(earlier), mmp::ToWireBytes(later)));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(RecordComparison::describe(changed.front()), difference);
    QVERIFY(RecordComparison::differences(RecordComparison::compare(earlier, earlier)).isEmpty());
}

void HistoryWindowTest::LoadIntoEditorThenSendRestoresTheOldRecord()
{
    Bench bench;
    const mmp::ParamWireBytes old = mmp::ToWireBytes(bench.meter.record());
    QVERIFY(bench.ReadThenWrite());
    HistoryWindow* window = bench.OpenHistory();
    QVERIFY(window != nullptr);
    auto* load = Find<QPushButton>(*window, "LoadButton");
    auto* events = Find<QTreeWidget>(*window, "EventList");

    ChooseEvent(*events, QStringLiteral("read"));
    QVERIFY(load->isEnabled());
    load->click();
    // In the editor, marked where it differs from what the meter holds; not sent yet.
    QCOMPARE(bench.ui->Edit1->text(), QStringLiteral("4660"));
    QCOMPARE(bench.ui->Edit3->text(), QStringLiteral("1000"));
    QCOMPARE(MarkOf(bench.ui->Edit1), Mark::Edited);
    QCOMPARE(MarkOf(bench.ui->Edit3), Mark::Edited);
    QVERIFY(bench.ui->StatusResult->toolTip().contains(QStringLiteral("not sent yet")));
    QCOMPARE(bench.meter.record().SerialNo, std::uint16_t{4242});

    bench.ui->Button2->click();
    QTRY_VERIFY_WITH_TIMEOUT(mmp::ToWireBytes(bench.meter.record()) == old, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(MarkOf(bench.ui->Edit1), Mark::None, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(bench.EventsOf(mmp::HistoryKind::Write).size(), std::size_t{2},
                              kWaitMs);

    // Without a meter, the editor takes nothing: the button says why.
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!bench.Connected(), kWaitMs);
    QVERIFY(!load->isEnabled());
    QVERIFY(load->toolTip().startsWith(QStringLiteral("Connect a meter first")));
}

void HistoryWindowTest::UnavailableHistoryIsNotedOnceAndTheWorkGoesOn_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a path under a file") << QStringLiteral("file");
    QTest::newRow("a folder in the file's place") << QStringLiteral("folder");
    QTest::newRow("a read-only folder") << QStringLiteral("read-only");
    QTest::newRow("a relative path, which names no history") << QStringLiteral("relative");
}

void HistoryWindowTest::UnavailableHistoryIsNotedOnceAndTheWorkGoesOn()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString location;
    if (kind == QLatin1String("file")) {
        QFile file(dir.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        location = file.fileName() + QStringLiteral("/history.sqlite3");
    } else if (kind == QLatin1String("folder")) {
        location = dir.path(); // refused by root's SQLite too
    } else if (kind == QLatin1String("relative")) {
        location = QStringLiteral("history.sqlite3");
    } else {
        if (geteuid() == 0) {
            QSKIP("root writes to a read-only folder");
        }
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("read-only")));
        const QString folder = dir.filePath(QStringLiteral("read-only"));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        location = folder + QStringLiteral("/history.sqlite3");
    }
    Bench bench(location);

    // Every line the status line shows, as it comes; and no box, ever.
    QStringList lines;
    bool boxSeen = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        const QString line = bench.ui->StatusResult->toolTip();
        if (lines.isEmpty() || lines.back() != line) {
            lines << line;
        }
        boxSeen = boxSeen || QApplication::activeModalWidget() != nullptr;
    });
    watch.start(1);

    QVERIFY(bench.Connect());
    bench.ui->Edit1->setText(QStringLiteral("4242"));
    bench.ui->Button2->click();
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.record().SerialNo, std::uint16_t{4242}, kWaitMs);
    auto* history = Find<QToolButton>(*bench.main, "HistoryButton");
    QTRY_VERIFY_WITH_TIMEOUT(history->toolTip().startsWith(QStringLiteral("History unavailable")),
                             kWaitMs);
    // The watch has seen the note before the next click changes the status line: the button's
    // tip and the line change in one handler, which may run with no tick of the watch after it.
    const QRegularExpression note(QStringLiteral("^History unavailable: .+"));
    QTRY_VERIFY_WITH_TIMEOUT(!lines.filter(note).isEmpty(), kWaitMs);
    // Events wait for a history that is there; a location that names none keeps nothing.
    QCOMPARE(history->toolTip().contains(QStringLiteral("Nothing is kept")),
             kind == QLatin1String("relative"));
    Screenshot(QStringLiteral("history-unavailable.png"));
    // Another write, after the note.
    bench.ui->Edit1->setText(QStringLiteral("4343"));
    bench.ui->Button2->click();
    QTRY_COMPARE_WITH_TIMEOUT(bench.meter.record().SerialNo, std::uint16_t{4343}, kWaitMs);
    QTest::qWait(300);
    watch.stop();

    QVERIFY(!boxSeen);
    QCOMPARE(lines.filter(note).size(), 1);
    QVERIFY(bench.Connected());
    QFile::setPermissions(dir.filePath(QStringLiteral("read-only")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void HistoryWindowTest::SharedHistorySettingKeepsNoPassword()
{
    Bench bench;
    HistorySetting::setSharedUri({});
    HistoryWindow* window = bench.OpenHistory();
    QVERIFY(window != nullptr);
    auto* uri = Find<QLineEdit>(*window, "SharedUri");
    auto* use = Find<QPushButton>(*window, "UseUriButton");
    auto* store = Find<QLabel>(*window, "StoreLabel");

    uri->setText(QStringLiteral("postgresql://bench:secret@server.example/history"));
    use->click();
    QVERIFY(store->text().contains(QStringLiteral("~/.pgpass")));
    QVERIFY(HistorySetting::sharedUri().isEmpty());
    uri->setText(QStringLiteral("postgresql://bench@server.example/history?password=secret"));
    use->click();
    QVERIFY(store->text().contains(QStringLiteral("PGPASSWORD")));
    QVERIFY(HistorySetting::sharedUri().isEmpty());
    uri->setText(QStringLiteral("host=server.example dbname=history password='se cret'"));
    use->click();
    QVERIFY(store->text().contains(QStringLiteral("~/.pgpass")));
    QVERIFY(HistorySetting::sharedUri().isEmpty());
    uri->setText(QStringLiteral("history.sqlite3"));
    use->click();
    QVERIFY(store->text().contains(QStringLiteral("Not a PostgreSQL connection string")));
    QVERIFY(HistorySetting::sharedUri().isEmpty());

    uri->setText(QStringLiteral("postgresql://bench@server.example/history"));
    use->click();
    QCOMPARE(HistorySetting::sharedUri(),
             QStringLiteral("postgresql://bench@server.example/history"));
    // MMP_HISTORY wins over the setting, and the window says so.
    QCOMPARE(QString::fromStdString(HistorySetting::location()), bench.history);
    QTRY_VERIFY_WITH_TIMEOUT(store->text().contains(QStringLiteral("MMP_HISTORY")), kWaitMs);
    qunsetenv("MMP_HISTORY");
    QCOMPARE(QString::fromStdString(HistorySetting::location()),
             QStringLiteral("postgresql://bench@server.example/history"));
    qputenv("MMP_HISTORY", bench.history.toUtf8());
    HistorySetting::setSharedUri({});
}

void HistoryWindowTest::SharedPostgreSQLHistoryTakesTheWindowsEvents()
{
    if (!mmp::test::PostgresServer::Wanted()) {
        QSKIP("MMP_POSTGRES=0");
    }
    mmp::test::PostgresServer server;
    const std::string started = server.Start();
    QVERIFY2(started.empty(), started.c_str());
    const std::string created = server.CreateDatabase("bench");
    QVERIFY2(created.empty(), created.c_str());
    const QString uri = QString::fromStdString(server.Uri("bench"));
    QCOMPARE(HistorySetting::setSharedUri(uri), std::optional<QString>());
    {
        Bench bench(Bench::kFromSetting);
        QCOMPARE(bench.history, uri);
        QVERIFY(bench.Connect());
        QTRY_COMPARE_WITH_TIMEOUT(bench.EventsOf(mmp::HistoryKind::Read).size(), std::size_t{1},
                                  kWaitMs);
        QVERIFY(*bench.EventsOf(mmp::HistoryKind::Read).front().record ==
                mmp::ToWireBytes(bench.meter.record()));
        HistoryWindow* window = bench.OpenHistory();
        QVERIFY(window != nullptr);
        QVERIFY(Find<QLabel>(*window, "StoreLabel")
                    ->text()
                    .startsWith(QStringLiteral("Kept in PostgreSQL")));
        QCOMPARE(Find<QTreeWidget>(*window, "MeterList")->topLevelItemCount(), 1);
    }
    HistorySetting::setSharedUri({});
}

void HistoryWindowTest::AServerThatDoesNotAnswerHoldsNoWindow()
{
    mmp::test::SilentServer server;
    QVERIFY(server.port() != 0);
    Bench bench(QString::fromStdString(server.Uri()));

    HistoryWindow* window = bench.ShowHistory();
    QVERIFY(window != nullptr);
    auto* store = Find<QLabel>(*window, "StoreLabel");
    QCOMPARE(store->text(), QStringLiteral("Reading the service history\u2026"));
    // The windows go on meanwhile: the meter is found, read and shown.
    QVERIFY(bench.Connect());
    QVERIFY(!Bench::HasRead(*window));
    Screenshot(QStringLiteral("history-reading.png"));

    // The server goes: the window says why.
    server.Close();
    QTRY_VERIFY_WITH_TIMEOUT(store->text().startsWith(QStringLiteral("History unavailable: ")),
                             kWaitMs);
    QCOMPARE(Find<QTreeWidget>(*window, "MeterList")->topLevelItemCount(), 0);
}

QTEST_MAIN(HistoryWindowTest)
#include "historywindow_test.moc"
