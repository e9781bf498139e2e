// The operator's roads through the window, with the real worker and the virtual meter behind
// it: what the window shows and what the meter received. Where the build has the BlueZ stack
// (MMP_ROADS_OVER_BLUEZ: Linux), the roads on which the stack matters run over it as well,
// against the fake BlueZ; elsewhere (Windows) over the virtual link alone.
#include "controls.h"
#include "link/bt.h"
#include "link/connectfailure.h"
#include "platform/socket/socketstack.h"
#include "sim/tcplistener.h"
#include "sim/virtualmeter.h"
#include "tests/support/boxanswerer.h"
#include "tests/support/virtualstack.h"
#include "ui/editmarks.h"
#include "ui/mainform.h"
#include "windowtimings.h"

#ifdef MMP_ROADS_OVER_BLUEZ
#include "platform/bluez/bluezstack.h"
#include "tests/support/fakebluez.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#endif
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

using EditMarks::Mark;
using EditMarks::MarkOf;
using mmp::test::ActivePinDialog;
using mmp::test::AnswerNextBox;
using mmp::test::AnswerNextFileDialog;
using mmp::test::AnswerNextPinDialog;
#ifdef MMP_ROADS_OVER_BLUEZ
using mmp::test::FakeBluez;
#endif
using mmp::test::Find;
using mmp::test::MainControls;
using mmp::test::QuickWindowTimings;
using mmp::test::SeenBox;
using mmp::test::SeenPinDialog;

Q_DECLARE_METATYPE(mmp::ConnectFailure)
Q_DECLARE_METATYPE(QDialogButtonBox::StandardButton)

namespace {

constexpr int kWaitMs = 10000;

// The meter's legacy PIN, and the other usual one, typed by mistake.
constexpr char kMeterPin[] = "1234";
constexpr char kWrongPin[] = "0000";
#ifdef MMP_ROADS_OVER_BLUEZ
// The meter's node in BlueZ's events ("Pair dev_00_1A_7D_DA_71_13").
const QString kMeterNode = QStringLiteral("dev_00_1A_7D_DA_71_13");
#endif

// The meter, the stack that reaches it, and the four windows, in the order the program makes
// them. The link is either the virtual stack (socket pairs to a meter in this process, whose faults
// can be scripted) or the BlueZ stack on a private bus with the fake BlueZ, whose connections the
// meter program serves and logs, keeping its record from one to the next as the demo's does.
struct Bench
{
    const bool bluez;
    mmp::VirtualMeter meter; // the virtual link's meter
    std::unique_ptr<mmp::VirtualStack> virtualStack;
    QTemporaryDir dir;
#ifdef MMP_ROADS_OVER_BLUEZ
    std::optional<FakeBluez> fake;
    QString device; // the meter's object path in the fake BlueZ
    std::unique_ptr<mmp::BluezStack> bluezStack;
#endif
    SearchPrompt prompt;
    ProgressWindow progress;
    WaitWindow wait;
    std::unique_ptr<MainForm> main;
    std::unique_ptr<MainControls> ui;

    // agentAnswer: how long the stack counts on BlueZ to wait for an agent's answer.
    explicit Bench(
        bool overBluez = false, mmp::BTTimings timings = QuickWindowTimings(),
        [[maybe_unused]] std::optional<std::chrono::milliseconds> agentAnswer = std::nullopt)
        : bluez(overBluez)
    {
        mmp::BluetoothStack* stack = nullptr;
#ifdef MMP_ROADS_OVER_BLUEZ
        if (bluez) {
            StartFakeBluez();
            mmp::BluezTimings bluezTimings;
            bluezTimings.inquiry = std::chrono::milliseconds(50);
            if (agentAnswer) {
                bluezTimings.agentAnswer = *agentAnswer;
            }
            bluezStack = std::make_unique<mmp::BluezStack>(bluezTimings);
            stack = bluezStack.get();
        }
#endif
        if (stack == nullptr) {
            virtualStack = std::make_unique<mmp::VirtualStack>(meter);
            stack = virtualStack.get();
        }
        main = std::make_unique<MainForm>(stack, prompt, progress, wait, timings);
        ui = std::make_unique<MainControls>(*main);
        main->show();
    }
    ~Bench()
    {
        // A test that leaves edits unsent is asked about them, and lets them go.
        QTimer discard;
        QObject::connect(&discard, &QTimer::timeout, &discard, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->windowTitle() == QLatin1String("Unsent changes")) {
                box->button(QMessageBox::Discard)->click();
            }
        });
        discard.start(10);
        main->close();
        discard.stop();
        ui.reset();
        main.reset();
#ifdef MMP_ROADS_OVER_BLUEZ
        bluezStack.reset();
        fake.reset();
#endif
    }

#ifdef MMP_ROADS_OVER_BLUEZ
    void StartFakeBluez()
    {
        fake.emplace();
        if (!fake->running()) {
            return; // the test function has failed already
        }
        device = fake->addMeter();
        fake->setMeterCommand({QStringLiteral("--log"), dir.filePath(QStringLiteral("meter.log")),
                               QStringLiteral("--state"),
                               dir.filePath(QStringLiteral("record.hex"))});
    }
    // What the stack asked of the fake BlueZ, of the calls starting with prefix.
    QStringList Events(const QString& prefix)
    {
        QStringList found;
        for (const QString& event : fake->events()) {
            if (event.startsWith(prefix)) {
                found << event;
            }
        }
        return found;
    }
#endif

    bool Connected() const
    {
        return ui->Button1->property("Tag").toInt() == 1;
    }

    // The meter pairs the old way, with this PIN.
    void MeterWantsPin(const QString& pin)
    {
#ifdef MMP_ROADS_OVER_BLUEZ
        if (bluez) {
            fake->setPin(device, pin);
            return;
        }
#endif
        virtualStack->setPin(pin.toStdString());
    }
    bool Paired()
    {
#ifdef MMP_ROADS_OVER_BLUEZ
        if (bluez) {
            return fake
                ->property(device, QStringLiteral("org.bluez.Device1"), QStringLiteral("Paired"))
                .toBool();
        }
#endif
        return virtualStack->paired();
    }
    // The questions for the meter's PIN the operator saw, counted where the stack asks them.
    std::size_t PinQuestions()
    {
#ifdef MMP_ROADS_OVER_BLUEZ
        if (bluez) {
            return static_cast<std::size_t>(Events(QStringLiteral("RequestPinCode ")).size());
        }
#endif
        return virtualStack->pinQuestions();
    }

    // The command bytes the meter received, in order.
    std::vector<std::uint8_t> commands() const
    {
        if (!bluez) {
            return meter.commands();
        }
        std::vector<std::uint8_t> received;
        QFile log(dir.filePath(QStringLiteral("meter.log")));
        if (log.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : log.readAll().split('\n')) {
                if (!line.isEmpty()) {
                    received.push_back(static_cast<std::uint8_t>(line.left(2).toUInt(nullptr, 16)));
                }
            }
        }
        return received;
    }
    int Count(std::uint8_t command) const
    {
        const auto received = commands();
        return static_cast<int>(std::count(received.begin(), received.end(), command));
    }

    // The meter closes its end of the link when the next ping comes, as when it is switched off.
    void MeterGoesAway()
    {
        meter.Script(mmp::CmdPing, mmp::MeterFault::Close());
    }

    // The PIN was asked once, one pairing was tried and no link was opened after it; the
    // caller returns when this failed.
    void CheckOnePairingAndNoLink()
    {
        QCOMPARE(PinQuestions(), std::size_t{1});
#ifdef MMP_ROADS_OVER_BLUEZ
        if (bluez) {
            QCOMPARE(Events(QStringLiteral("Pair ")),
                     QStringList{QStringLiteral("Pair ") + kMeterNode});
            QVERIFY(Events(QStringLiteral("ConnectProfile ")).isEmpty());
        }
#endif
        if (!bluez) {
            QCOMPARE(virtualStack->openAttempts(), std::size_t{1});
        }
        QVERIFY(!Paired());
    }
};

// The roads on which the window's own thread meets the BlueZ stack run over both links: it binds
// the stack when the window is made, serves it while the link opens, asks the operator for the
// PIN that BlueZ's agent call wants, shows why an open failed, and closes the link and unbinds
// when the window closes. On the other roads BlueZ only carries the open link's bytes,
// which the worker's tests over BlueZ and the fake BlueZ check (tests/platform/bluezbt_test.cpp).
struct Link
{
    bool bluez;
    const char* name;
};
#ifdef MMP_ROADS_OVER_BLUEZ
constexpr Link kLinks[] = {{false, "virtual link"}, {true, "BlueZ and the meter program"}};
#else
constexpr Link kLinks[] = {{false, "virtual link"}};
#endif

void AddLinks()
{
    QTest::addColumn<bool>("bluez");
    for (const Link& link : kLinks) {
        QTest::newRow(link.name) << link.bluez;
    }
}

// The failed connection's box: the core's reason and remedy.
QString FailureBoxText(mmp::ConnectFailure failure)
{
    const mmp::ConnectFailureText text = mmp::DescribeConnectFailure(failure);
    return QString::fromUtf8(text.reason.data(), qsizetype(text.reason.size())) +
           QStringLiteral("\n\n") +
           QString::fromUtf8(text.remedy.data(), qsizetype(text.remedy.size()));
}

#ifdef MMP_ROADS_OVER_BLUEZ
// Another program on the bus, a client of BlueZ's of its own: a second window or a serial tool.
class OtherProgram
{
public:
    OtherProgram()
        : m_bus(QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")),
                                              kName))
    {
    }
    ~OtherProgram() { QDBusConnection::disconnectFromBus(kName); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    // ProfileManager1's call about its own Serial Port profile (it need not serve it to hold it).
    QDBusMessage profile(const char* method, const QVariantList& options = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/org/bluez"),
            QStringLiteral("org.bluez.ProfileManager1"), QString::fromLatin1(method));
        call << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/serial")));
        call.setArguments(call.arguments() + options);
        return m_bus.call(call);
    }

private:
    static inline const QString kName = QStringLiteral("other-program");
    QDBusConnection m_bus;
};
#endif

#ifdef MMP_ROADS_OVER_BLUEZ
// The pairing dialog in front, whatever it asks: the PIN dialog's class, found by its name.
QDialog* ActivePairingDialog()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    return dialog != nullptr && dialog->objectName() == QLatin1String("PinDialog") ? dialog
                                                                                   : nullptr;
}

// The texts of a dialog's visible labels, one a line.
QString VisibleLabels(const QDialog& dialog)
{
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->isVisible()) {
            texts << label->text();
        }
    }
    return texts.join(QLatin1Char('\n'));
}

// The operator's answer to the next pairing dialog: typed is typed into its line first (when
// not empty), then button is pressed; QDialogButtonBox::NoButton leaves the dialog alone.
struct SeenPairing
{
    QString text;
    QStringList buttons;
    QString focused; // the button with the focus; empty: none
    bool seen = false;
};
void AnswerNextPairingDialog(SeenPairing& seen, const QString& typed,
                             QDialogButtonBox::StandardButton button)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, typed, button] {
        QDialog* dialog = ActivePairingDialog();
        if (dialog == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        seen.text = VisibleLabels(*dialog);
        for (const QAbstractButton* one : buttons->buttons()) {
            seen.buttons << one->text().remove(QLatin1Char('&'));
        }
        if (const auto* focused = qobject_cast<QAbstractButton*>(dialog->focusWidget())) {
            seen.focused = focused->text().remove(QLatin1Char('&'));
        }
        seen.seen = true;
        if (!typed.isEmpty()) {
            QTest::keyClicks(dialog->findChild<QLineEdit*>(), typed);
        }
        if (button != QDialogButtonBox::NoButton) {
            buttons->button(button)->click();
        }
    });
    timer->start();
}
#endif

bool Connect(Bench& bench)
{
    bench.ui->Button1->click();
    // The record shows a moment before the worker is Connected: a request in between is
    // ignored, as it would be for an operator.
    return QTest::qWaitFor(
        [&] {
            return bench.Connected() && bench.ui->Edit1->text() == QStringLiteral("4660") &&
                   bench.main->worker()->linkState() == mmp::LinkState::Connected;
        },
        kWaitMs);
}

// The status line's result: its text and the time it happened, "HH:mm".
bool SaysAtTime(const QLabel* result, const QString& text)
{
    static const QRegularExpression time(QStringLiteral(" [0-2][0-9]:[0-5][0-9]$"));
    const QString line = result->toolTip();
    return line.startsWith(text) && line.size() == text.size() + 6 && time.match(line).hasMatch();
}

// The colour behind an entry cell's text, as the grid shows it.
QColor CellGround(StringGrid& grid, int column, int row)
{
    const QImage image =
        grid.viewport()->grab(grid.visualRect(grid.model()->index(row, column))).toImage();
    return image.pixelColor(image.width() - 2, image.height() - 2);
}

} // namespace

class RoadsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
#ifdef MMP_ROADS_OVER_BLUEZ
        // A fake BlueZ that did not start or refused a call fails the running test function.
        FakeBluez::setFailureHandler([](const QString& what) {
            QTest::qFail(qPrintable(QStringLiteral("fakebluez: ") + what), __FILE__, __LINE__);
        });
#endif
    }
    void SearchAndConnectShowsTheRecord_data()
    {
        AddLinks();
    }
    void SearchAndConnectShowsTheRecord();
    void CancelEndsTheSearch();
    void NoRadioIsReported();
    void SendParametersWritesTheEditedRecord();
    void SendDataUploadsTheRecordsWithProgress();
    void RevertShowsTheFirstReadAndPings();
    void DisconnectEndsTheLink();
    void LostLinkIsReported();
    void MeterAskingForAPinIsAskedInTheDialog_data();
    void MeterAskingForAPinIsAskedInTheDialog();
#ifdef MMP_ROADS_OVER_BLUEZ
    void ProfileHeldByAnotherProgramIsReportedUntilItLetsGo();
    void PinDialogCountsDownBluezsSixtySeconds();
    void QuestionBluezNoLongerWaitsForClosesItsDialog_data();
    void QuestionBluezNoLongerWaitsForClosesItsDialog();
    void SecureSimplePairingIsAskedInTheSameDialog_data();
    void SecureSimplePairingIsAskedInTheSameDialog();
    void LostPairingIsMendedOnTheOperatorsWord_data();
    void LostPairingIsMendedOnTheOperatorsWord();
    void NamelessDevicesAreSaidWhenTheSearchEnds();
#endif
    void ClosingWhileThePinIsAskedEndsCleanly_data()
    {
        AddLinks();
    }
    void ClosingWhileThePinIsAskedEndsCleanly();
    void ClosingWhileConnectedTellsTheMeter_data()
    {
        AddLinks();
    }
    void ClosingWhileConnectedTellsTheMeter();
    void ClosingIgnoresTheOperatorButServesTheWorker();
    void StatusLineSaysWhatHappened();
    void ViaASocketTheLineNamesItOrTheBoxSaysNothingListens();
    void ControlsTheMeterHasNotGotAreMarked();
    void UnsentEditsAreAskedAboutBeforeTheLinkEnds_data();
    void UnsentEditsAreAskedAboutBeforeTheLinkEnds();
    void EditsALostLinkLeftAreOfferedBack_data();
    void EditsALostLinkLeftAreOfferedBack();
};

void RoadsTest::SearchAndConnectShowsTheRecord()
{
    QFETCH(bool, bluez);
    Bench bench(bluez);
    const MainControls& ui = *bench.ui;
    QVERIFY(Connect(bench));
    QCOMPARE(ui.Edit2->text(), QStringLiteral("300"));
    QCOMPARE(ui.Edit3->text(), QStringLiteral("1000"));
    QVERIFY(ui.CheckBox1->isChecked());
    QCOMPARE(ui.Edit4->text(), QStringLiteral("Velmor DLMX20k"));
    QCOMPARE(ui.ComboBox1->currentText(), QStringLiteral("2023"));
    QCOMPARE(ui.ComboBox2->currentText(), QStringLiteral("5"));
    QCOMPARE(ui.ComboBox3->currentText(), QStringLiteral("10"));
    QCOMPARE(ui.ComboBox10->currentText(), QStringLiteral("12"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 20, .row = 9}), QStringLiteral("180"));
    QCOMPARE(ui.Button1->text(), QStringLiteral("Disconnect"));
    QTRY_COMPARE(ui.Shape1->color(), QColor(0, 0, 255));
    QVERIFY(!bench.prompt.isVisible() && !bench.wait.isVisible());
    QVERIFY(bench.main->isEnabled());
    QCOMPARE(bench.commands().front(), mmp::CmdReadParameters);
    // Idle, the link is probed.
    QTRY_VERIFY_WITH_TIMEOUT(bench.Count(mmp::CmdPing) >= 2, kWaitMs);
}

void RoadsTest::CancelEndsTheSearch()
{
    Bench bench;
    bench.virtualStack->setMeterInRange(false);
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(bench.prompt.isVisible(), kWaitMs);
    QVERIFY(!bench.main->isEnabled());
    auto* cancel = Find<QPushButton>(bench.prompt, "Button4");
    cancel->click();
    QVERIFY(!cancel->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!bench.prompt.isVisible(), kWaitMs);
    QVERIFY(bench.main->isEnabled());
    QVERIFY(!bench.Connected());
    QCOMPARE(bench.meter.frameCount(), std::size_t{0});
}

void RoadsTest::NoRadioIsReported()
{
    Bench bench;
    bench.virtualStack->setRadioPresent(false);
    SeenBox box;
    AnswerNextBox(box);
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(box.seen, kWaitMs);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("BT module not enabled or not installed"));
    QVERIFY(!bench.prompt.isVisible());
    QVERIFY(bench.main->isEnabled() && !bench.Connected());
}

void RoadsTest::SendParametersWritesTheEditedRecord()
{
    Bench bench;
    const MainControls& ui = *bench.ui;
    QVERIFY(Connect(bench));
    ui.Edit1->setText(QStringLiteral("4242"));
    ui.Edit4->setText(QStringLiteral("Line 7 \u00e4"));
    ui.ComboBox10->setCurrentIndex(2);
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("9"));
    ui.Button2->click();
    QTRY_COMPARE_WITH_TIMEOUT(bench.Count(mmp::CmdWriteParameters), 1, kWaitMs);
    // The record as the meter stored it.
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.record().SerialNo == 4242, kWaitMs);
    const mmp::ParamBlock written = bench.meter.record();
    QCOMPARE(static_cast<int>(written.ActiveRangeCount), 3);
    QCOMPARE(static_cast<int>(written.RangeMap[0]), 9);
    QCOMPARE(static_cast<int>(written.RangeMap[3]), 4); // beyond the active count: kept
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(written.InfoText.data())),
             QByteArray("Line 7 \xE4"));
    QVERIFY(bench.Connected());

    // A bad active cell stops the request: nothing more is written.
    const int writes = bench.Count(mmp::CmdWriteParameters);
    ui.StringGrid1->setCellText({.column = 2, .row = 1}, QStringLiteral("181"));
    ui.Button2->click();
    QTest::qWait(300);
    QCOMPARE(bench.Count(mmp::CmdWriteParameters), writes);
}

void RoadsTest::SendDataUploadsTheRecordsWithProgress()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("data.hex"));
    {
        std::ofstream out(file.toStdString(), std::ios::binary);
        out << ":020000040000FA\r\n";
        for (int i = 0; i < 8; ++i) {
            out << "  :0100" << i << "000" << i << "F" << i << "\t\r\n";
        }
        out << ":00000001FF\r\n";
    }
    Bench bench;
    QVERIFY(Connect(bench));
    bench.meter.Script(mmp::CmdUploadRecord, mmp::MeterFault::Esc(), 2);
    const int frames = 10; // eight records, two of them sent again after an ESC
    SeenBox confirm;
    AnswerNextFileDialog(file);
    AnswerNextBox(confirm, QMessageBox::Yes);
    bench.ui->Button3->click();
    QVERIFY(confirm.seen);
    QCOMPARE(confirm.title, QStringLiteral("Confirm upload"));
    QCOMPARE(confirm.text, QStringLiteral("Data file: ") + file);
    QCOMPARE(Find<QLabel>(bench.progress, "Label1")->text(),
             QStringLiteral("Uploading file: ") + file);
    QTRY_COMPARE_WITH_TIMEOUT(bench.Count(mmp::CmdUploadRecord), frames, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!bench.progress.isVisible() && bench.Connected(), kWaitMs);
    QCOMPARE(Find<QProgressBar>(bench.progress, "ProgressBar1")->value(), 8);
    QCOMPARE(bench.meter.uploadedRecords().size(), std::size_t{8});
    QCOMPARE(bench.meter.uploadedRecords().front(), std::string(":010000000F0"));

    // "No" hands nothing over.
    AnswerNextFileDialog(file);
    AnswerNextBox(confirm, QMessageBox::No);
    bench.ui->Button3->click();
    QTest::qWait(300);
    QCOMPARE(bench.Count(mmp::CmdUploadRecord), frames);
}

void RoadsTest::RevertShowsTheFirstReadAndPings()
{
    Bench bench;
    const MainControls& ui = *bench.ui;
    QVERIFY(Connect(bench));
    ui.Edit1->setText(QStringLiteral("1111"));
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("77"));
    const int pings = bench.Count(mmp::CmdPing);
    SeenBox question;
    AnswerNextBox(question, QMessageBox::No);
    ui.Button6->click();
    QCOMPARE(question.text, QStringLiteral("Restore to the first parameters set?"));
    QCOMPARE(question.title, QStringLiteral("Confirm"));
    QTest::qWait(100);
    QCOMPARE(ui.Edit1->text(), QStringLiteral("1111"));

    AnswerNextBox(question, QMessageBox::Yes);
    ui.Button6->click();
    QTRY_COMPARE_WITH_TIMEOUT(ui.Edit1->text(), QStringLiteral("4660"), kWaitMs);
    QCOMPARE(ui.StringGrid1->cellText({.column = 1, .row = 1}), QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.Count(mmp::CmdPing) > pings, kWaitMs);
    QVERIFY(bench.Connected());
}

void RoadsTest::DisconnectEndsTheLink()
{
    Bench bench;
    QVERIFY(Connect(bench));
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!bench.Connected(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(bench.commands().back(), mmp::CmdDisconnect, kWaitMs);
    QCOMPARE(bench.ui->Shape1->color(),
             bench.main->palette().color(QPalette::Disabled, QPalette::WindowText));
    QVERIFY(!bench.ui->Edit1->isEnabled());
    // A new search connects again.
    QVERIFY(Connect(bench));
}

void RoadsTest::LostLinkIsReported()
{
    Bench bench;
    QVERIFY(Connect(bench));
    SeenBox lost;
    AnswerNextBox(lost);
    bench.MeterGoesAway();
    QTRY_VERIFY_WITH_TIMEOUT(lost.seen, kWaitMs);
    QCOMPARE(lost.title, QStringLiteral("Error"));
    QCOMPARE(lost.text, QStringLiteral("Connection lost or unrecoverable transmission error."));
    QVERIFY(!bench.Connected());
    QVERIFY(!bench.ui->Edit1->isEnabled());
}

// Over BlueZ the question comes as BlueZ's Agent1.RequestPinCode to the program's own agent,
// on the stack's thread, while the worker waits for Device1.Pair.
void RoadsTest::MeterAskingForAPinIsAskedInTheDialog_data()
{
    QTest::addColumn<bool>("bluez");
    QTest::addColumn<QString>("typed"); // empty: Cancel
    QTest::addColumn<mmp::ConnectFailure>("outcome");
    for (const Link& link : kLinks) {
        QTest::addRow("%s: right PIN, connected", link.name)
            << link.bluez << QString::fromLatin1(kMeterPin) << mmp::ConnectFailure::None;
        QTest::addRow("%s: wrong PIN, the reason, no second try", link.name)
            << link.bluez << QString::fromLatin1(kWrongPin) << mmp::ConnectFailure::PairingRefused;
        QTest::addRow("%s: Cancel, back without a word", link.name)
            << link.bluez << QString() << mmp::ConnectFailure::PinCancelled;
    }
}

void RoadsTest::MeterAskingForAPinIsAskedInTheDialog()
{
    QFETCH(bool, bluez);
    QFETCH(QString, typed);
    QFETCH(mmp::ConnectFailure, outcome);
    Bench bench(bluez);
    bench.MeterWantsPin(QString::fromLatin1(kMeterPin));
    SeenPinDialog question;
    AnswerNextPinDialog(question, typed);
    SeenBox box;
    if (outcome == mmp::ConnectFailure::PairingRefused) {
        AnswerNextBox(box);
    }
    if (outcome == mmp::ConnectFailure::None) {
        QVERIFY(Connect(bench));
    } else {
        bench.ui->Button1->click();
        QTRY_VERIFY_WITH_TIMEOUT(question.seen, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!bench.wait.isVisible() && bench.main->isEnabled(), kWaitMs);
    }
    QVERIFY(question.seen);
    QVERIFY2(question.title.contains(QLatin1String("PIN")), qPrintable(question.title));
    QVERIFY2(question.text.contains(QLatin1String("Velmor-DLMX20k")) &&
                 question.text.contains(QLatin1String("00:1A:7D:DA:71:13")),
             qPrintable(question.text));
    QVERIFY(question.hidden);
    // In front of the "Wait" window, which stays while the operator answers.
    QCOMPARE(question.inFrontOf, QStringLiteral("Wait"));
    QVERIFY(question.otherWindows.contains(QStringLiteral("Wait")));
    QCOMPARE(question.modality, Qt::ApplicationModal);
    QCOMPARE(bench.PinQuestions(), std::size_t{1});
#ifdef MMP_ROADS_OVER_BLUEZ
    if (bluez) {
        // Asked of our own agent, through the Pair that the stack sent.
        QCOMPARE(bench.Events(QStringLiteral("RequestPinCode ")),
                 QStringList{QStringLiteral("RequestPinCode ") + kMeterNode +
                             QStringLiteral(" /mmp/Agent")});
    }
#endif

    if (outcome == mmp::ConnectFailure::None) {
        QVERIFY(bench.Paired());
        // Paired: the next connection asks no more.
        bench.ui->Button1->click();
        QTRY_VERIFY_WITH_TIMEOUT(!bench.Connected(), kWaitMs);
        QVERIFY(Connect(bench));
        QCOMPARE(bench.PinQuestions(), std::size_t{1});
#ifdef MMP_ROADS_OVER_BLUEZ
        if (bluez) {
            QCOMPARE(bench.Events(QStringLiteral("Pair ")).size(), 1);
        }
#endif
        return;
    }
    if (outcome == mmp::ConnectFailure::PairingRefused) {
        QTRY_VERIFY_WITH_TIMEOUT(box.seen, kWaitMs);
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.text, FailureBoxText(outcome));
        QVERIFY(!box.otherWindows.contains(QStringLiteral("Wait")));
    }
    // Nothing more: no second box, no second question, no second open behind the operator.
    QTRY_COMPARE_WITH_TIMEOUT(bench.main->worker()->linkState(), mmp::LinkState::Idle, kWaitMs);
    QTest::qWait(300);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    bench.CheckOnePairingAndNoLink();
    if (QTest::currentTestFailed()) {
        return;
    }
    QVERIFY(!bench.Connected());
    QCOMPARE(bench.ui->Button1->text(), QStringLiteral("Search and connect"));
    QVERIFY(!bench.ui->Edit1->isEnabled());
    QCOMPARE(bench.ui->Shape1->color(),
             bench.main->palette().color(QPalette::Disabled, QPalette::WindowText));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(bench.commands().empty());
}

#ifdef MMP_ROADS_OVER_BLUEZ
// Another program holds the Serial Port profile: the window says so once the "Wait" window has
// closed, and connects once the other program lets go. The stack registers the profile only
// while it opens or holds a link, so the two programs can take turns.
void RoadsTest::ProfileHeldByAnotherProgramIsReportedUntilItLetsGo()
{
    Bench bench(true);
    OtherProgram other;
    QCOMPARE(
        other.profile("RegisterProfile", {QString(mmp::BluezStack::kSerialPortUuid), QVariantMap()})
            .type(),
        QDBusMessage::ReplyMessage);
    SeenBox box;
    AnswerNextBox(box);
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(box.seen, kWaitMs);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY2(box.text.startsWith(
                 QLatin1String("Another program holds the meter's Serial Port service.")),
             qPrintable(box.text));
    QCOMPARE(box.text, FailureBoxText(mmp::ConnectFailure::ProfileHeld));
    QVERIFY(!box.otherWindows.contains(QStringLiteral("Wait")));
    QTRY_COMPARE_WITH_TIMEOUT(bench.main->worker()->linkState(), mmp::LinkState::Idle, kWaitMs);
    QVERIFY(!bench.Connected());
    QVERIFY(bench.Events(QStringLiteral("ConnectProfile ")).isEmpty());
    QVERIFY(bench.commands().empty());

    QCOMPARE(other.profile("UnregisterProfile").type(), QDBusMessage::ReplyMessage);
    QVERIFY(Connect(bench));
}

// The dialog says how long BlueZ waits for the PIN, and counts it down: bluetoothd's 60 s
// (REQUEST_TIMEOUT), which the fake has too, by default.
void RoadsTest::PinDialogCountsDownBluezsSixtySeconds()
{
    Bench bench(true);
    QCOMPARE(bench.fake->timings().agent, 60.0);
    bench.MeterWantsPin(QString::fromLatin1(kMeterPin));
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(ActivePairingDialog() != nullptr, kWaitMs);
    const QRegularExpression countDown(
        QStringLiteral("^Bluetooth waits (\\d+) s more for the PIN\\.$"),
        QRegularExpression::MultilineOption);
    const QString first = VisibleLabels(*ActivePairingDialog());
    const QRegularExpressionMatch shown = countDown.match(first);
    QVERIFY2(shown.hasMatch(), qPrintable(first));
    QVERIFY2(shown.captured(1).toInt() >= 58 && shown.captured(1).toInt() <= 60, qPrintable(first));
    // A second later, a second less.
    QTRY_VERIFY_WITH_TIMEOUT(
        ActivePairingDialog() == nullptr ||
            countDown.match(VisibleLabels(*ActivePairingDialog())).captured(1).toInt() <
                shown.captured(1).toInt(),
        3000);
    QVERIFY(ActivePairingDialog() != nullptr);
    ActivePairingDialog()->reject();
    QTRY_COMPARE_WITH_TIMEOUT(bench.main->worker()->linkState(), mmp::LinkState::Idle, kWaitMs);
}

// The operator does not answer: when BlueZ stops waiting, or cancels the question because the
// link was lost, the dialog closes by itself and the box says why, never that the PIN was
// wrong. Nothing is tried again behind the operator's back.
void RoadsTest::QuestionBluezNoLongerWaitsForClosesItsDialog_data()
{
    QTest::addColumn<double>("linkLoss"); // seconds into the question; negative: none
    QTest::addColumn<mmp::ConnectFailure>("outcome");
    QTest::addColumn<bool>("cancelled"); // BlueZ sent the agent Cancel
    QTest::newRow("BlueZ's time runs out") << -1.0 << mmp::ConnectFailure::PinTimedOut << false;
    QTest::newRow("the link is lost") << 0.3 << mmp::ConnectFailure::PairingInterrupted << true;
}

void RoadsTest::QuestionBluezNoLongerWaitsForClosesItsDialog()
{
    QFETCH(double, linkLoss);
    QFETCH(mmp::ConnectFailure, outcome);
    QFETCH(bool, cancelled);
    constexpr auto kAgentTime = std::chrono::milliseconds(2500);
    Bench bench(true, QuickWindowTimings(), kAgentTime);
    bench.fake->setAgentTimeout(2.5);
    bench.MeterWantsPin(QString::fromLatin1(kMeterPin));
    bench.fake->setLinkLossDuringQuestion(bench.device, linkLoss);
    SeenBox box;
    AnswerNextBox(box);
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(ActivePairingDialog() != nullptr, kWaitMs);
    QVERIFY(VisibleLabels(*ActivePairingDialog()).contains(QLatin1String("s more for the PIN.")));
    QTRY_VERIFY_WITH_TIMEOUT(box.seen, kWaitMs);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, FailureBoxText(outcome));
    QVERIFY(!box.text.contains(QLatin1String("PIN was wrong")));
    QVERIFY(!box.otherWindows.contains(QStringLiteral("Bluetooth PIN")));
    QVERIFY(!box.otherWindows.contains(QStringLiteral("Wait")));
    QCOMPARE(bench.Events(QStringLiteral("Cancel ")),
             cancelled ? QStringList{QStringLiteral("Cancel /mmp/Agent")} : QStringList{});
    QTRY_COMPARE_WITH_TIMEOUT(bench.main->worker()->linkState(), mmp::LinkState::Idle, kWaitMs);
    QTest::qWait(300);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    bench.CheckOnePairingAndNoLink();
}

// A meter that pairs by Secure Simple Pairing asks in the same dialog: to confirm the passkey
// it shows beside the PC's (never confirmed without the operator), for the passkey it shows, or
// to have the PC's passkey typed on its keys, which the dialog shows until the pairing is done.
void RoadsTest::SecureSimplePairingIsAskedInTheSameDialog_data()
{
    QTest::addColumn<QString>("capability"); // the meter's
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QDialogButtonBox::StandardButton>("button");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<bool>("connected");
    const QString meter = QStringLiteral("Velmor-DLMX20k (00:1A:7D:DA:71:13)");
    const QString confirm =
        QStringLiteral("Does the meter %1 show the Bluetooth passkey 012345?\n\nPair only when it "
                       "shows the same number.")
            .arg(meter);
    QTest::newRow("passkey to compare, confirmed")
        << QStringLiteral("DisplayYesNo") << QString() << QDialogButtonBox::Yes << confirm
        << QStringList{QStringLiteral("Yes"), QStringLiteral("No")} << true;
    QTest::newRow("passkey to compare, refused")
        << QStringLiteral("DisplayYesNo") << QString() << QDialogButtonBox::No << confirm
        << QStringList{QStringLiteral("Yes"), QStringLiteral("No")} << false;
    QTest::newRow("passkey the meter shows, typed")
        << QStringLiteral("DisplayOnly") << QStringLiteral("012345") << QDialogButtonBox::Ok
        << QStringLiteral("The meter %1 shows a Bluetooth passkey: type it here.\nPasskey:")
               .arg(meter)
        << QStringList{QStringLiteral("OK"), QStringLiteral("Cancel")} << true;
    QTest::newRow("passkey to type on the meter, shown until paired")
        << QStringLiteral("KeyboardOnly") << QString() << QDialogButtonBox::NoButton
        << QStringLiteral("Type 012345 on the meter %1 to pair with it.").arg(meter)
        << QStringList{QStringLiteral("Cancel")} << true;
}

void RoadsTest::SecureSimplePairingIsAskedInTheSameDialog()
{
    QFETCH(QString, capability);
    QFETCH(QString, typed);
    QFETCH(QDialogButtonBox::StandardButton, button);
    QFETCH(QString, text);
    QFETCH(QStringList, buttons);
    QFETCH(bool, connected);
    Bench bench(true);
    bench.fake->setSsp(bench.device, capability, 12345, 0.5);
    SeenPairing seen;
    AnswerNextPairingDialog(seen, typed, button);
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(seen.seen, kWaitMs);
    // Without the count-down line: what it says is another test's.
    QCOMPARE(seen.text.section(QLatin1Char('\n'), 0, text.count(QLatin1Char('\n'))), text);
    QCOMPARE(seen.buttons, buttons);
    // Without a line to type in, Enter presses the button that answers nothing: No, or Cancel.
    if (typed.isEmpty()) {
        QCOMPARE(seen.focused, buttons.size() == 1 ? buttons.front() : buttons.back());
    }
    if (connected) {
        QTRY_VERIFY_WITH_TIMEOUT(bench.Connected(), kWaitMs);
        QVERIFY(bench.Paired());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(bench.main->worker()->linkState(), mmp::LinkState::Idle, kWaitMs);
        QTest::qWait(300);
        QVERIFY(!bench.Connected());
        QVERIFY(!bench.Paired());
        QVERIFY(bench.Events(QStringLiteral("ConnectProfile ")).isEmpty());
    }
    // Gone once answered, or, shown only, once the pairing is done.
    QCOMPARE(ActivePairingDialog(), nullptr);
    QCOMPARE(bench.Events(QStringLiteral("Pair ")).size(), 1);
}

// The questions of the two roads below, seen as the operator sees them: these run on an X display
// (roads_test_on_x), and with MMP_ROADS_SCREENSHOTS naming a folder, each question is shot there
// from the whole screen before it is answered.
bool OnAnXDisplay()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

void ShootScreen(const char* name)
{
    const QString folder = qEnvironmentVariable("MMP_ROADS_SCREENSHOTS");
    if (folder.isEmpty()) {
        return;
    }
    QTest::qWait(500); // drawn, and the window manager done with it
    QProcess::execute(QStringLiteral("import"),
                      {QStringLiteral("-window"), QStringLiteral("root"),
                       folder + QLatin1Char('/') + QString::fromLatin1(name)});
}

// Like AnswerNextBox, but the screen is shot first.
void ShootAndAnswerNextBox(SeenBox& seen, QMessageBox::StandardButton button, const char* shot)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &seen, button, shot] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        seen = mmp::test::SeeBox(*box);
        ShootScreen(shot);
        box->button(button)->click();
    });
    timer->start();
}

// A meter paired with this PC that lost its own pairing (reset, or paired with another PC):
// BlueZ's ConnectProfile is refused. The window asks; on yes the pairing goes (RemoveDevice),
// the search finds the meter again and pairs it anew with the PIN; on no nothing is removed.
void RoadsTest::LostPairingIsMendedOnTheOperatorsWord_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes: removed, found, paired anew, connected") << true;
    QTest::newRow("no: nothing removed") << false;
}

void RoadsTest::LostPairingIsMendedOnTheOperatorsWord()
{
    if (!OnAnXDisplay()) {
        QSKIP("on an X display: roads_test_on_x");
    }
    QFETCH(bool, yes);
    Bench bench(true);
    const QString address = QStringLiteral("00:1A:7D:DA:71:13");
    bench.fake->setPin(bench.device, QString::fromLatin1(kMeterPin));
    bench.fake->pairDevice(QStringLiteral("hci0"), address);
    bench.fake->addInquiryDevice(QStringLiteral("hci0"), address, QStringLiteral("Velmor-DLMX20k"));
    bench.fake->setKeyLost(bench.device);
    SeenBox question;
    ShootAndAnswerNextBox(question, yes ? QMessageBox::Yes : QMessageBox::No,
                          yes ? "lost-pairing.png" : "lost-pairing-no.png");
    SeenPinDialog pin;
    if (yes) {
        AnswerNextPinDialog(pin, QString::fromLatin1(kMeterPin));
    }
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(question.seen, kWaitMs);
    QCOMPARE(question.title, QStringLiteral("Confirm"));
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.text,
             QStringLiteral("Remove the old pairing with Velmor-DLMX20k 00:1A:7D:DA:71:13 and "
                            "pair again?"));
    QVERIFY(!question.otherWindows.contains(QStringLiteral("Wait")));
    if (!yes) {
        QTRY_COMPARE_WITH_TIMEOUT(bench.main->worker()->linkState(), mmp::LinkState::Idle, kWaitMs);
        QTest::qWait(300);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(!bench.Connected());
        QVERIFY(bench.Events(QStringLiteral("RemoveDevice ")).isEmpty());
        QVERIFY(bench.Events(QStringLiteral("Pair ")).isEmpty());
        QVERIFY(bench.Paired());
        QCOMPARE(bench.Events(QStringLiteral("ConnectProfile ")).size(), 1);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(bench.Connected() && bench.ui->Edit1->text() == QStringLiteral("4660"),
                             kWaitMs);
    QCOMPARE(bench.Events(QStringLiteral("RemoveDevice ")),
             QStringList{QStringLiteral("RemoveDevice hci0 ") + kMeterNode});
    QVERIFY(pin.seen);
    QCOMPARE(bench.Events(QStringLiteral("Pair ")),
             QStringList{QStringLiteral("Pair ") + kMeterNode});
    QCOMPARE(bench.PinQuestions(), std::size_t{1});
    QVERIFY(bench.Paired());
    QCOMPARE(bench.Events(QStringLiteral("ConnectProfile ")).size(), 2);
}

// The meter has no extended inquiry response and its name request failed: bluetoothd asks again
// only after five minutes, so the search never sees its name. Once the operator ends the search,
// the window says how many devices stayed nameless, and what to do.
void RoadsTest::NamelessDevicesAreSaidWhenTheSearchEnds()
{
    if (!OnAnXDisplay()) {
        QSKIP("on an X display: roads_test_on_x");
    }
    Bench bench(true);
    bench.fake->removeDevice(bench.device);
    bench.fake->setDiscoveryTimings(0.3, 0.1, 60);
    bench.fake->setPageTimeout(0.2);
    const QString address = QStringLiteral("00:1A:7D:DA:71:13");
    bench.fake->addLateNameDevice(QStringLiteral("hci0"), address,
                                  QStringLiteral("Velmor-DLMX20k"));
    bench.fake->failNameRequests(bench.device, 1);
    SeenBox box;
    ShootAndAnswerNextBox(box, QMessageBox::Ok, "nameless.png");
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!bench.Events(QStringLiteral("NameRequestFailed ")).isEmpty(),
                             kWaitMs);
    QTest::qWait(300); // a round of the search ends after the failure
    QVERIFY(!box.seen);
    Find<QPushButton>(bench.prompt, "Button4")->click();
    QTRY_VERIFY_WITH_TIMEOUT(box.seen, kWaitMs);
    QVERIFY(!box.otherWindows.contains(QStringLiteral("Searching....")));
    QCOMPARE(box.title, QStringLiteral("Information"));
    QCOMPARE(box.icon, QMessageBox::Information);
    const mmp::NamelessDevicesText words = mmp::DescribeNamelessDevices(1);
    QCOMPARE(box.text, QString::fromStdString(words.reason) + QStringLiteral("\n\n") +
                           QString::fromStdString(words.remedy));
    QVERIFY2(box.text.startsWith(QLatin1String("The search saw 1 Bluetooth device that did not "
                                               "tell its name")),
             qPrintable(box.text));
    QVERIFY2(box.text.contains(QLatin1String("dlmx read --address ADDRESS")), qPrintable(box.text));
    QTRY_VERIFY_WITH_TIMEOUT(!bench.prompt.isVisible() && bench.main->isEnabled(), kWaitMs);
    QVERIFY(!bench.Connected());
}
#endif

// The worker waits for the PIN when the window is closed: the question ends as cancelled, the
// worker ends, and nothing more is shown. Over BlueZ the stack's Pair waits for our agent,
// which BlueZ would wait for up to 60 s: the closing window answers it at once.
void RoadsTest::ClosingWhileThePinIsAskedEndsCleanly()
{
    QFETCH(bool, bluez);
    Bench bench(bluez);
    bench.MeterWantsPin(QString::fromLatin1(kMeterPin));
#ifdef MMP_ROADS_OVER_BLUEZ
    if (bluez) {
        QVERIFY(bench.fake->timings().agent * 1000 > 2 * kWaitMs); // BlueZ's own wait
    }
#endif
    bench.ui->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(ActivePinDialog() != nullptr, kWaitMs);
    QVERIFY(bench.wait.isVisible());
    QElapsedTimer closing;
    closing.start();
    bench.main->close(); // returns once the worker has ended
    QVERIFY2(closing.elapsed() < kWaitMs, qPrintable(QString::number(closing.elapsed())));
    QCOMPARE(bench.main->worker(), nullptr);
    QVERIFY(!bench.main->isVisible());
    QCOMPARE(ActivePinDialog(), nullptr);
    QTest::qWait(100);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(!bench.wait.isVisible());
    bench.CheckOnePairingAndNoLink();
    if (QTest::currentTestFailed()) {
        return;
    }
    QVERIFY(bench.commands().empty());
}

void RoadsTest::ClosingWhileConnectedTellsTheMeter()
{
    QFETCH(bool, bluez);
    Bench bench(bluez);
    QVERIFY(Connect(bench));
    bench.ui->Button4->click(); // "Exit"
    QVERIFY(!bench.main->isVisible());
    QCOMPARE(bench.main->worker(), nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(bench.commands().back(), mmp::CmdDisconnect, kWaitMs);
    QCOMPARE(bench.ui->Shape1->color(),
             bench.main->palette().color(QPalette::Disabled, QPalette::WindowText));
}

// The window is closed during a long upload: the worker finishes it (its notifications still
// run, the lost link at its end is reported), but a click on "Search and connect" meanwhile is
// no request. Had it been one, the worker would search and connect again once the upload lost
// the link, before it ends.
void RoadsTest::ClosingIgnoresTheOperatorButServesTheWorker()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("data.hex"));
    {
        std::ofstream out(file.toStdString(), std::ios::binary);
        for (int i = 0; i < 10; ++i) {
            out << ":0100" << i << "000" << i << "F" << i << "\r\n";
        }
    }
    Bench bench;
    QVERIFY(Connect(bench));
    bench.meter.Script(mmp::CmdUploadRecord, mmp::MeterFault::Delay(std::chrono::milliseconds(150)),
                       7);
    bench.meter.Script(mmp::CmdUploadRecord, mmp::MeterFault::Close());
    const std::size_t searches = bench.virtualStack->searchCount();
    SeenBox confirm;
    AnswerNextFileDialog(file);
    AnswerNextBox(confirm, QMessageBox::Yes);
    bench.ui->Button3->click();
    QTRY_VERIFY_WITH_TIMEOUT(bench.progress.isVisible(), kWaitMs);

    bool clicked = false;
    QTimer::singleShot(300, bench.main.get(), [&] {
        QVERIFY(bench.main->worker() != nullptr); // still closing
        QVERIFY(bench.ui->Button1->isEnabled());
        QTest::mouseClick(bench.ui->Button1, Qt::LeftButton);
        clicked = true;
    });
    SeenBox lost;
    AnswerNextBox(lost);
    bench.main->close(); // returns once the worker has ended
    QVERIFY(clicked);
    QVERIFY(lost.seen);
    QCOMPARE(lost.text, QStringLiteral("Connection lost or unrecoverable transmission error."));
    QCOMPARE(Find<QProgressBar>(bench.progress, "ProgressBar1")->value(), 7);
    QCOMPARE(bench.virtualStack->searchCount(), searches);
    QCOMPARE(bench.Count(mmp::CmdReadParameters), 1);
}

QTEST_MAIN(RoadsTest)
#include "roads_test.moc"

void RoadsTest::StatusLineSaysWhatHappened()
{
    Bench bench;
    const MainControls& ui = *bench.ui;
    QCOMPARE(ui.StatusMeter->text(), QStringLiteral("Not connected"));
    QVERIFY(Connect(bench));
    QCOMPARE(ui.StatusMeter->text(), QStringLiteral("Velmor-DLMX20k 00:1A:7D:DA:71:13"));
    QVERIFY(SaysAtTime(ui.StatusResult, QStringLiteral("Parameters read")));

    ui.Edit1->setText(QStringLiteral("4242"));
    ui.Button2->click();
    QTRY_VERIFY_WITH_TIMEOUT(SaysAtTime(ui.StatusResult, QStringLiteral("Parameters written")),
                             kWaitMs);

    // Stopped by the grid's check: which entry, and why, beside the beep.
    ui.StringGrid1->setCellText({.column = 3, .row = 1}, QString());
    ui.ComboBox10->setCurrentIndex(4);
    ui.Button2->click();
    QVERIFY(SaysAtTime(ui.StatusResult, QStringLiteral("Not sent: range entry 2 is empty; active "
                                                       "entries must be 1 to 180")));
    ui.StringGrid1->setCellText({.column = 3, .row = 1}, QStringLiteral("3"));

    // A meter that refuses the record: the box is the one for a lost link; the line says more.
    bench.meter.Script(mmp::CmdWriteParameters, mmp::MeterFault::Refuse(0x15));
    SeenBox lost;
    AnswerNextBox(lost);
    ui.Button2->click();
    QTRY_VERIFY_WITH_TIMEOUT(lost.seen, kWaitMs);
    QCOMPARE(lost.text, QStringLiteral("Connection lost or unrecoverable transmission error."));
    QTRY_VERIFY_WITH_TIMEOUT(
        SaysAtTime(ui.StatusResult, QStringLiteral("Meter refused the record (0x15)")), kWaitMs);
    QCOMPARE(ui.StatusMeter->text(), QStringLiteral("Not connected"));
}

// The window's --via: the socket stack, and a virtual meter on a TCP port behind it. Until the
// meter listens there, "Search and connect" says so in dlmx's words and how to start it; then
// the link opens and the status line names the socket beside the meter.
void RoadsTest::ViaASocketTheLineNamesItOrTheBoxSaysNothingListens()
{
    std::uint16_t port = 0;
    {
        mmp::TcpListener before; // a port that was free a moment ago, and is again
        QVERIFY(before.Listen(0));
        port = before.port();
    }
    const QString where = QStringLiteral("tcp:127.0.0.1:%1").arg(port);
    const std::optional<mmp::SocketEndpoint> endpoint =
        mmp::SocketEndpoint::Parse(where.toStdString());
    QVERIFY(endpoint);
    mmp::SocketStack stack(*endpoint);
    SearchPrompt prompt;
    ProgressWindow progress;
    WaitWindow wait;
    MainForm main(&stack, prompt, progress, wait, QuickWindowTimings());
    const MainControls ui(main);
    main.show();

    SeenBox box;
    AnswerNextBox(box);
    ui.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(box.seen, kWaitMs);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    // The system's reason in the brackets, in its own words on each platform.
    const QString nothing = QStringLiteral("Nothing listens on ") + where + QStringLiteral(" (");
    const QString remedy =
        QStringLiteral(").\n\nStart the virtual meter there first: mmp-virtual-meter --tcp %1")
            .arg(port);
    QVERIFY2(box.text.startsWith(nothing) && box.text.endsWith(remedy), qPrintable(box.text));
    QVERIFY(!box.otherWindows.contains(QStringLiteral("Wait")));
    QTRY_VERIFY_WITH_TIMEOUT(
        ui.StatusResult->toolTip().startsWith(QStringLiteral("Not connected: ") + nothing),
        kWaitMs);
    QCOMPARE(main.worker()->linkState(), mmp::LinkState::Idle);

    mmp::VirtualMeter meter;
    mmp::TcpListener listener;
    QVERIFY(listener.Listen(port));
    std::atomic<bool> stop{false};
    std::thread serving([&] { listener.Serve(meter, stop); });
    ui.Button1->click();
    const bool connected = QTest::qWaitFor(
        [&] {
            return main.worker()->linkState() == mmp::LinkState::Connected &&
                   ui.Edit1->text() == QStringLiteral("4660");
        },
        kWaitMs);
    // Whole in the tip; the line itself keeps both ends of it where it is too long.
    const QString meterLine = ui.StatusMeter->toolTip();
    const QString shown = ui.StatusMeter->text();
    main.close(); // tells the meter, ends the worker
    stop = true;
    serving.join();
    QVERIFY(connected);
    QCOMPARE(meterLine, QStringLiteral("Velmor-DLMX20k 00:1A:7D:DA:71:13 on ") + where);
    QVERIFY2(shown.startsWith(QStringLiteral("Velmor-DLMX20k")) &&
                 shown.endsWith(QStringLiteral(":%1").arg(port)),
             qPrintable(shown));
    QTRY_COMPARE_WITH_TIMEOUT(meter.commands().back(), mmp::CmdDisconnect, kWaitMs);
}

void RoadsTest::ControlsTheMeterHasNotGotAreMarked()
{
    Bench bench;
    const MainControls& ui = *bench.ui;
    mmp::ParamBlock held = mmp::VirtualMeter::DefaultRecord();
    held.ManufactureDate = {0, 0, 0};
    bench.meter.setRecord(held);
    QVERIFY(Connect(bench));
    // Shown as today, and said to be unset.
    QCOMPARE(ui.UnsetDates->text(), QStringLiteral("Not set on the meter: manufacture date"));
    for (const QComboBox* selector : {ui.ComboBox1, ui.ComboBox2, ui.ComboBox3}) {
        QCOMPARE(MarkOf(selector), Mark::NotSet);
    }
    QCOMPARE(MarkOf(ui.ComboBox4), Mark::None);
    QCOMPARE(MarkOf(ui.Edit1), Mark::None);
    QCOMPARE(CellGround(*bench.ui->StringGrid1, 1, 1), bench.main->palette().color(QPalette::Base));

    // An edit is marked while it differs, and the tip says what the meter holds.
    ui.Edit1->setText(QStringLiteral("4242"));
    QCOMPARE(MarkOf(ui.Edit1), Mark::Edited);
    QCOMPARE(ui.Edit1->toolTip(), QStringLiteral("The meter holds 4660"));
    ui.Edit1->setText(QStringLiteral("04660")); // sent as the same number
    QCOMPARE(MarkOf(ui.Edit1), Mark::None);
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("77"));
    QCOMPARE(CellGround(*bench.ui->StringGrid1, 1, 1), EditMarks::kEdited);
    ui.ComboBox5->setCurrentIndex((ui.ComboBox5->currentIndex() + 1) % 12);
    QCOMPARE(MarkOf(ui.ComboBox5), Mark::Edited);
    QCOMPARE(MarkOf(ui.ComboBox4), Mark::None);

    // Once the meter has them, nothing is marked: the date is set now, too.
    ui.Button2->click();
    QTRY_VERIFY_WITH_TIMEOUT(bench.meter.record().RangeMap[0] == 77, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(MarkOf(ui.ComboBox5), Mark::None, kWaitMs);
    QCOMPARE(MarkOf(ui.ComboBox1), Mark::None);
    QCOMPARE(ui.UnsetDates->text(), QString());
    QCOMPARE(CellGround(*bench.ui->StringGrid1, 1, 1), bench.main->palette().color(QPalette::Base));
}

void RoadsTest::UnsentEditsAreAskedAboutBeforeTheLinkEnds_data()
{
    QTest::addColumn<bool>("exit"); // Exit, or else Disconnect
    QTest::addColumn<int>("answer");
    for (const bool exit : {false, true}) {
        const char* how = exit ? "Exit" : "Disconnect";
        QTest::addRow("%s, Send: written, then the link ends", how)
            << exit << static_cast<int>(QMessageBox::Yes);
        QTest::addRow("%s, Discard: the link ends, nothing written", how)
            << exit << static_cast<int>(QMessageBox::Discard);
        QTest::addRow("%s, Cancel: nothing happens", how)
            << exit << static_cast<int>(QMessageBox::Cancel);
    }
}

void RoadsTest::UnsentEditsAreAskedAboutBeforeTheLinkEnds()
{
    QFETCH(bool, exit);
    QFETCH(int, answer);
    Bench bench;
    const MainControls& ui = *bench.ui;
    QVERIFY(Connect(bench));
    // Nothing edited: no question.
    ui.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!bench.Connected(), kWaitMs);
    QVERIFY(Connect(bench));

    ui.Edit1->setText(QStringLiteral("4242"));
    SeenBox question;
    AnswerNextBox(question, static_cast<QMessageBox::StandardButton>(answer));
    (exit ? ui.Button4 : ui.Button1)->click();
    QVERIFY(question.seen);
    QCOMPARE(question.title, QStringLiteral("Unsent changes"));
    QCOMPARE(question.text,
             QStringLiteral("The meter has not got your changes. Send them before "
                            "%1?")
                 .arg(exit ? QStringLiteral("closing") : QStringLiteral("disconnecting")));
    QCOMPARE(QSet<QString>(question.buttons.begin(), question.buttons.end()),
             (QSet<QString>{QStringLiteral("Send"), QStringLiteral("Discard"),
                            QStringLiteral("Cancel")}));
    const bool ends = answer != QMessageBox::Cancel;
    if (ends) {
        QTRY_COMPARE_WITH_TIMEOUT(bench.commands().back(), mmp::CmdDisconnect, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(exit ? !bench.main->isVisible() : !bench.Connected(), kWaitMs);
    } else {
        QTest::qWait(300);
        QVERIFY(bench.Connected());
        QVERIFY(bench.main->isVisible());
    }
    QCOMPARE(bench.Count(mmp::CmdWriteParameters), answer == QMessageBox::Yes ? 1 : 0);
    QCOMPARE(bench.meter.record().SerialNo, answer == QMessageBox::Yes ? 4242 : 4660);
}

void RoadsTest::EditsALostLinkLeftAreOfferedBack_data()
{
    QTest::addColumn<bool>("putBack");
    QTest::newRow("Yes: the edits return, marked, and Send writes them") << true;
    QTest::newRow("No: the meter's record stays") << false;
}

void RoadsTest::EditsALostLinkLeftAreOfferedBack()
{
    QFETCH(bool, putBack);
    Bench bench;
    const MainControls& ui = *bench.ui;
    QVERIFY(Connect(bench));
    ui.Edit1->setText(QStringLiteral("4242"));
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("99"));
    SeenBox lost;
    AnswerNextBox(lost);
    bench.MeterGoesAway();
    QTRY_VERIFY_WITH_TIMEOUT(lost.seen, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!bench.Connected(), kWaitMs);

    SeenBox offer;
    AnswerNextBox(offer, putBack ? QMessageBox::Yes : QMessageBox::No);
    ui.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(offer.seen, kWaitMs);
    QCOMPARE(offer.title, QStringLiteral("Unsent changes"));
    QCOMPARE(offer.text, QStringLiteral("The link was lost before the meter got your changes. Put "
                                        "them back into the editor?"));
    QTRY_VERIFY_WITH_TIMEOUT(bench.main->worker()->linkState() == mmp::LinkState::Connected,
                             kWaitMs);
    QTest::qWait(50);
    QCOMPARE(ui.Edit1->text(), putBack ? QStringLiteral("4242") : QStringLiteral("4660"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 1, .row = 1}),
             putBack ? QStringLiteral("99") : QStringLiteral("1"));
    QCOMPARE(MarkOf(ui.Edit1), putBack ? Mark::Edited : Mark::None);
    if (putBack) {
        ui.Button2->click();
        QTRY_COMPARE_WITH_TIMEOUT(bench.meter.record().SerialNo, std::uint16_t{4242}, kWaitMs);
        QCOMPARE(static_cast<int>(bench.meter.record().RangeMap[0]), 99);
    }
}
