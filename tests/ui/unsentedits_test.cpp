// What the meter has not got of the operator's edits, on the main window's own controls as its
// layout makes them, with the editor and the grid on them as the window has them: the worker's
// results played in by hand, the questions answered as an operator would.

// Qt's headers first: moc cannot read the standard library's <compare>, which the worker's
// headers reach, unless Qt's headers set it up before.
#include <QDate>
#include <QtTest>
// The class, and the window's parts it works on.
#include "link/linkresult.h"
#include "tests/support/boxanswerer.h"
#include "ui/editmarks.h"
#include "ui/mainformcontrols.h"
#include "ui/parametereditor.h"
#include "ui/rangegrid.h"
#include "ui/unsentedits.h"

#include <functional>

using EditMarks::Mark;
using EditMarks::MarkOf;
using mmp::test::AnswerNextBox;
using mmp::test::SeenBox;
using Next = UnsentEdits::Next;
using AfterWrite = UnsentEdits::AfterWrite;

namespace {

const mmp::BluetoothAddress kMeter(0x001A7DDA7113);
const mmp::BluetoothAddress kOtherMeter(0x001A7DDA7114);

// A meter's record: serial number 4660, five active ranges, entry k holding k + 1, every date
// set.
mmp::ParamBlock MeterRecord()
{
    mmp::ParamBlock rec;
    rec.SerialNo = 4660;
    rec.ActiveRangeCount = 5;
    for (std::size_t k = 0; k < rec.RangeMap.size(); ++k) {
        rec.RangeMap[k] = static_cast<std::uint8_t>(k + 1);
    }
    rec.ManufactureDate = {20, 2, 3};
    rec.CharacteristicsDate = {21, 4, 5};
    rec.ServiceDate = {22, 6, 7};
    return rec;
}

struct Bench
{
    QWidget window;
    MainFormControls ui{&window};
    ParameterEditor editor{ui.editorControls()};
    RangeGrid grid{*ui.StringGrid1, *ui.ComboBox10};
    UnsentEdits unsent{editor, grid, *ui.UnsetDates, window};
    mmp::ParamBlock sent; // the record the last collection made

    Bench()
    {
        grid.writeHeadings();
        editor.fillSelectors(QDate::currentDate());
        grid.fillCountSelector();
        window.show();
    }

    // As the worker reads a record: shown, then the result.
    Next Read(mmp::ParamBlock record = MeterRecord(), mmp::BluetoothAddress meter = kMeter)
    {
        // The worker's record, which showing it changes (an unset date becomes today), apart
        // from the meter's as it holds it.
        mmp::ParamBlock shown = record;
        editor.show(shown, QDateTime::currentDateTimeUtc().date());
        grid.show(shown);
        return Result(mmp::LinkEvent::ParametersRead, meter, &record);
    }
    // As the worker writes one: collected, then (once the meter acknowledged it) the result.
    void Collect()
    {
        sent = MeterRecord();
        unsent.recordCollected();
        editor.collect(sent);
        grid.collect(sent);
    }
    Next Written() { return Result(mmp::LinkEvent::ParametersWritten, kMeter, &sent); }
    Next Result(mmp::LinkEvent event, mmp::BluetoothAddress meter = kMeter,
                const mmp::ParamBlock* record = nullptr)
    {
        mmp::LinkResult result;
        result.event = event;
        result.address = meter;
        result.meterRecord = record;
        result.sentRecord = event == mmp::LinkEvent::ParametersRead ? nullptr : &sent;
        return unsent.observe(result);
    }
    void EditSerialNo(const QString& text) { ui.Edit1->setText(text); }
    void EditCell(const QString& text)
    {
        ui.StringGrid1->setCellText({.column = 1, .row = 1}, text);
    }
};

using Steps = std::function<void(Bench&)>;

} // namespace

Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(mmp::DateBytes)
Q_DECLARE_METATYPE(mmp::LinkEvent)
Q_DECLARE_METATYPE(mmp::BluetoothAddress)
Q_DECLARE_METATYPE(UnsentEdits::AfterWrite)
Q_DECLARE_METATYPE(UnsentEdits::Next)
Q_DECLARE_METATYPE(QMessageBox::StandardButton)

class UnsentEditsTest : public QObject
{
    Q_OBJECT
private slots:
    void EditsArePendingWhileTheyDifferFromWhatTheMeterLastHeld_data();
    void EditsArePendingWhileTheyDifferFromWhatTheMeterLastHeld();
    void ControlsThatDifferAreMarkedAndUnsetDatesNamed_data();
    void ControlsThatDifferAreMarkedAndUnsetDatesNamed();
    void TheOperatorIsAskedBeforeTheLinkEndsWithEditsPending_data();
    void TheOperatorIsAskedBeforeTheLinkEndsWithEditsPending();
    void EditsALostLinkLeftAreOfferedOnceAfterTheSameMeterIsRead_data();
    void EditsALostLinkLeftAreOfferedOnceAfterTheSameMeterIsRead();
};

void UnsentEditsTest::EditsArePendingWhileTheyDifferFromWhatTheMeterLastHeld_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<bool>("pending");
    QTest::newRow("nothing read yet: an edit has no meter to differ from")
        << Steps([](Bench& b) { b.EditSerialNo(QStringLiteral("4242")); }) << false;
    QTest::newRow("read, untouched") << Steps([](Bench& b) { b.Read(); }) << false;
    QTest::newRow("read, the serial number edited") << Steps([](Bench& b) {
        b.Read();
        b.EditSerialNo(QStringLiteral("4242"));
    }) << true;
    QTest::newRow("read, edited and edited back") << Steps([](Bench& b) {
        b.Read();
        b.EditSerialNo(QStringLiteral("4242"));
        b.EditSerialNo(QStringLiteral("4660"));
    }) << false;
    QTest::newRow("read, a range cell edited") << Steps([](Bench& b) {
        b.Read();
        b.EditCell(QStringLiteral("77"));
    }) << true;
    QTest::newRow("read, the number of active ranges changed") << Steps([](Bench& b) {
        b.Read();
        b.ui.ComboBox10->setCurrentIndex(9);
    }) << true;
    QTest::newRow("edited, then written: the meter has them") << Steps([](Bench& b) {
        b.Read();
        b.EditSerialNo(QStringLiteral("4242"));
        b.Collect();
        b.Written();
    }) << false;
    QTest::newRow("an edit made while the record was on its way stays pending")
        << Steps([](Bench& b) {
               b.Read();
               b.EditSerialNo(QStringLiteral("4242"));
               b.Collect();
               b.EditCell(QStringLiteral("77"));
               b.Written();
           })
        << true;
    QTest::newRow("edited, then read again: the meter's record replaces them")
        << Steps([](Bench& b) {
               b.Read();
               b.EditSerialNo(QStringLiteral("4242"));
               b.Read();
           })
        << false;
}

void UnsentEditsTest::EditsArePendingWhileTheyDifferFromWhatTheMeterLastHeld()
{
    QFETCH(Steps, steps);
    QFETCH(bool, pending);
    Bench bench;
    steps(bench);
    QCOMPARE(bench.unsent.pending(), pending);
}

void UnsentEditsTest::ControlsThatDifferAreMarkedAndUnsetDatesNamed_data()
{
    QTest::addColumn<mmp::DateBytes>("manufacture");
    QTest::addColumn<mmp::DateBytes>("service");
    QTest::addColumn<QString>("note");
    QTest::newRow("every date set")
        << mmp::DateBytes{20, 2, 3} << mmp::DateBytes{22, 6, 7} << QString();
    QTest::newRow("manufacture date unset")
        << mmp::DateBytes{0, 0, 0} << mmp::DateBytes{22, 6, 7}
        << QStringLiteral("Not set on the meter: manufacture date");
    QTest::newRow("manufacture and service dates unset")
        << mmp::DateBytes{0, 0, 0} << mmp::DateBytes{0, 0, 0}
        << QStringLiteral("Not set on the meter: manufacture, service date");
}

void UnsentEditsTest::ControlsThatDifferAreMarkedAndUnsetDatesNamed()
{
    QFETCH(mmp::DateBytes, manufacture);
    QFETCH(mmp::DateBytes, service);
    QFETCH(QString, note);
    Bench bench;
    // Before any read nothing differs from a meter.
    bench.EditSerialNo(QStringLiteral("4242"));
    bench.unsent.refreshMarks();
    QCOMPARE(MarkOf(bench.ui.Edit1), Mark::None);

    mmp::ParamBlock held = MeterRecord();
    held.ManufactureDate = manufacture;
    held.ServiceDate = service;
    bench.Read(held);
    QCOMPARE(bench.ui.UnsetDates->text(), note);
    QCOMPARE(MarkOf(bench.ui.ComboBox1),
             note.contains(QLatin1String("manufacture")) ? Mark::NotSet : Mark::None);
    QCOMPARE(MarkOf(bench.ui.Edit1), Mark::None);
    bench.EditSerialNo(QStringLiteral("4242"));
    bench.unsent.refreshMarks();
    QCOMPARE(MarkOf(bench.ui.Edit1), Mark::Edited);
    QCOMPARE(bench.ui.Edit1->toolTip(), QStringLiteral("The meter holds 4660"));

    // Once the meter has the record, dates and all, nothing is marked or named.
    bench.Collect();
    bench.Written();
    QCOMPARE(MarkOf(bench.ui.Edit1), Mark::None);
    QCOMPARE(MarkOf(bench.ui.ComboBox1), Mark::None);
    QCOMPARE(bench.ui.UnsetDates->text(), QString());
}

void UnsentEditsTest::TheOperatorIsAskedBeforeTheLinkEndsWithEditsPending_data()
{
    QTest::addColumn<AfterWrite>("then");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("checkPasses");  // the grid's check, run by "Send parameters"
    QTest::addColumn<bool>("mayEnd");       // at once
    QTest::addColumn<Next>("afterWritten"); // once the meter acknowledged a record
    for (const AfterWrite then : {AfterWrite::Disconnect, AfterWrite::Exit}) {
        const char* how = then == AfterWrite::Exit ? "Exit" : "Disconnect";
        const Next ends = then == AfterWrite::Exit ? Next::Exit : Next::Disconnect;
        QTest::addRow("%s, nothing edited: no question, the link ends", how)
            << then << false << QMessageBox::NoButton << true << true << Next::Nothing;
        QTest::addRow("%s, Send: the link ends once the meter has them", how)
            << then << true << QMessageBox::Yes << true << false << ends;
        QTest::addRow("%s, Send stopped by the grid's check: the link stays", how)
            << then << true << QMessageBox::Yes << false << false << Next::Nothing;
        QTest::addRow("%s, Discard: the link ends, nothing sent", how)
            << then << true << QMessageBox::Discard << true << true << Next::Nothing;
        QTest::addRow("%s, Cancel: nothing happens", how)
            << then << true << QMessageBox::Cancel << true << false << Next::Nothing;
    }
}

void UnsentEditsTest::TheOperatorIsAskedBeforeTheLinkEndsWithEditsPending()
{
    QFETCH(AfterWrite, then);
    QFETCH(bool, edited);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, checkPasses);
    QFETCH(bool, mayEnd);
    QFETCH(Next, afterWritten);
    Bench bench;
    bench.Read();
    if (edited) {
        bench.EditSerialNo(QStringLiteral("4242"));
    }
    SeenBox question;
    if (answer != QMessageBox::NoButton) {
        AnswerNextBox(question, answer);
    }
    int sends = 0;
    QCOMPARE(bench.unsent.mayEndLink(then,
                                     [&] {
                                         ++sends;
                                         return checkPasses;
                                     }),
             mayEnd);
    QCOMPARE(question.seen, answer != QMessageBox::NoButton);
    QCOMPARE(sends, answer == QMessageBox::Yes ? 1 : 0);
    if (question.seen) {
        QCOMPARE(question.title, QStringLiteral("Unsent changes"));
        QCOMPARE(question.text,
                 QStringLiteral("The meter has not got your changes. Send them "
                                "before %1?")
                     .arg(then == AfterWrite::Exit ? QStringLiteral("closing")
                                                   : QStringLiteral("disconnecting")));
        QCOMPARE(question.buttons.size(), 3);
        for (const char* button : {"Send", "Discard", "Cancel"}) {
            QVERIFY2(question.buttons.contains(QLatin1String(button)), button);
        }
    }
    bench.Collect();
    QCOMPARE(bench.Written(), afterWritten);
    // The end waits for one record only.
    bench.Collect();
    QCOMPARE(bench.Written(), Next::Nothing);
}

void UnsentEditsTest::EditsALostLinkLeftAreOfferedOnceAfterTheSameMeterIsRead_data()
{
    QTest::addColumn<mmp::LinkEvent>("loss");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<mmp::BluetoothAddress>("readNext");
    QTest::addColumn<QMessageBox::StandardButton>("answer"); // NoButton: no offer
    QTest::newRow("lost with edits, the meter read again, Yes: they are back")
        << mmp::LinkEvent::Lost << true << kMeter << QMessageBox::Yes;
    QTest::newRow("lost with edits, the meter read again, No: the meter's record stays")
        << mmp::LinkEvent::Lost << true << kMeter << QMessageBox::No;
    QTest::newRow("refused with edits, the meter read again")
        << mmp::LinkEvent::Refused << true << kMeter << QMessageBox::Yes;
    QTest::newRow("lost with edits, another meter read: no offer")
        << mmp::LinkEvent::Lost << true << kOtherMeter << QMessageBox::NoButton;
    QTest::newRow("lost with nothing edited: no offer")
        << mmp::LinkEvent::Lost << false << kMeter << QMessageBox::NoButton;
    QTest::newRow("disconnected with edits: the operator let them go")
        << mmp::LinkEvent::Disconnected << true << kMeter << QMessageBox::NoButton;
}

void UnsentEditsTest::EditsALostLinkLeftAreOfferedOnceAfterTheSameMeterIsRead()
{
    QFETCH(mmp::LinkEvent, loss);
    QFETCH(bool, edited);
    QFETCH(mmp::BluetoothAddress, readNext);
    QFETCH(QMessageBox::StandardButton, answer);
    Bench bench;
    bench.Read();
    if (edited) {
        bench.EditSerialNo(QStringLiteral("4242"));
        bench.EditCell(QStringLiteral("99"));
    }
    QCOMPARE(bench.Result(loss), Next::Nothing);
    const bool offered = answer != QMessageBox::NoButton;
    QCOMPARE(bench.Read(MeterRecord(), readNext), offered ? Next::Offer : Next::Nothing);
    if (!offered) {
        return;
    }
    QCOMPARE(bench.ui.Edit1->text(), QStringLiteral("4660"));
    SeenBox offer;
    AnswerNextBox(offer, answer);
    QCOMPARE(bench.unsent.offer(), answer == QMessageBox::Yes);
    QVERIFY(offer.seen);
    QCOMPARE(offer.title, QStringLiteral("Unsent changes"));
    QCOMPARE(offer.text, QStringLiteral("The link was lost before the meter got your changes. "
                                        "Put them back into the editor?"));
    const bool back = answer == QMessageBox::Yes;
    QCOMPARE(bench.ui.Edit1->text(), back ? QStringLiteral("4242") : QStringLiteral("4660"));
    QCOMPARE(bench.ui.StringGrid1->cellText({.column = 1, .row = 1}),
             back ? QStringLiteral("99") : QStringLiteral("1"));
    QCOMPARE(bench.unsent.pending(), back);

    // Offered once: the next read of the meter asks nothing, and offer() has nothing left.
    QCOMPARE(bench.Read(), Next::Nothing);
    QVERIFY(!bench.unsent.offer());
}

QTEST_MAIN(UnsentEditsTest)
#include "unsentedits_test.moc"
