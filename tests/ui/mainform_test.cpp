// The main window's own rules, without a worker: looks and lamp, the editor's show/collect,
// the key filters and exit rule, the grid, and the template and data-file handlers.
#include "controls.h"
#include "files/rangetemplate.h"
#include "files/textcodec.h"
#include "link/connectfailure.h"
#include "tests/support/boxanswerer.h"
#include "ui/mainform.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QDesktopServices>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QSpontaneKeyEvent>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

using mmp::test::AnswerNextBox;
using mmp::test::AnswerNextFileDialog;
using mmp::test::Find;
using mmp::test::MainControls;
using mmp::test::SeenBox;

// Drives the main window through its own widgets and checks what an operator would see and what
// record would be sent, with no worker behind it. Each test builds a fresh set of windows, brings
// it into the state it needs, then acts by synthetic keys, clicks, drops or direct calls. Results
// are read from the widgets, from the record that CollectParameters() fills, or from a captured
// message box. A modal box or file dialog blocks the action that opens it, so its answer has to be
// arranged beforehand. Data rows carry the record and the failure reason by type, which needs the
// metatype declarations here.
Q_DECLARE_METATYPE(mmp::ParamBlock)
Q_DECLARE_METATYPE(mmp::ConnectFailure)

namespace {

// The members are built in the order they are declared and destroyed in reverse. The main form
// takes references to the three smaller windows, so they stand before it and outlive it; the
// control lookup needs the finished form and stands last.
struct Windows
{
    SearchPrompt prompt;
    ProgressWindow progress;
    WaitWindow wait;
    MainForm main{nullptr, prompt, progress, wait};
    MainControls ui{main};
};

QColor LampGrey(const QWidget& w)
{
    // An unlit lamp has the theme's colour for disabled text, not a fixed number. The expected
    // value is read from the widget's palette so that the comparison holds under any style.
    return w.palette().color(QPalette::Disabled, QPalette::WindowText);
}

// True only if all the listed controls are enabled, so false proves no more than that one of them
// is off; tests of the disabled look check controls singly. Edit2 is left out because it stays
// disabled in the connected look too, and Button1 and Button4 because they stay usable during an
// upload.
bool ParameterControlsEnabled(const MainControls& ui)
{
    // The element type is spelled out because the controls are of different classes: a bare braced
    // list of mixed pointer types would not deduce one.
    for (const QWidget* c : std::initializer_list<const QWidget*>{
             ui.Edit1, ui.CheckBox1, ui.Edit3, ui.ComboBox1, ui.ComboBox9, ui.Edit4, ui.ComboBox10,
             ui.Button5, ui.Button7, ui.Button8, ui.StringGrid1, ui.Button2, ui.Button3,
             ui.Button6}) {
        if (!c->isEnabled()) {
            return false;
        }
    }
    return true;
}

// Counts the pixels of one colour in a cell as the grid shows it.
int PixelsOf(StringGrid& grid, int column, int row, const QColor& color)
{
    // The model takes the row first and the column second, the reverse of this helper's parameters
    // and of the grid's cell positions. grab() paints the widget into a pixmap even if the window
    // has not been shown.
    const QImage image =
        grid.viewport()->grab(grid.visualRect(grid.model()->index(row, column))).toImage();
    // The match is exact, so the blended pixels at the edge of a smoothed glyph do not count. The
    // number therefore depends on font and style, and callers ask whether it is above zero or
    // exactly zero, not for a certain figure.
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += QColor(image.pixel(x, y)) == color ? 1 : 0;
        }
    }
    return count;
}

// The record a meter with five active ranges shows: entry k holds k + 1.
mmp::ParamBlock FiveActiveRanges()
{
    // The whole map is filled, not just the five active entries. A test that raises the count, as
    // GridEditorKeys() does with 60, then finds a known text in the further cells: entry 22 holds
    // 23.
    mmp::ParamBlock rec;
    rec.ActiveRangeCount = 5;
    for (std::size_t k = 0; k < rec.RangeMap.size(); ++k) {
        rec.RangeMap[k] = static_cast<std::uint8_t>(k + 1);
    }
    return rec;
}

// The window shown, active and connected, as the operator finds it after a read.
void ShowConnected(Windows& w, mmp::ParamBlock record = FiveActiveRanges())
{
    // Order matters: the controls must be enabled before a caller can focus them, and the window
    // must be active before QApplication::focusWidget() reports anything inside it. The record
    // comes last, as it does after a read.
    w.main.show();
    w.main.activateWindow();
    // On failure QVERIFY is a plain return from the function it stands in, which is why this
    // helper and Choose() return void.
    QVERIFY(QTest::qWaitForWindowActive(&w.main));
    w.main.EnterConnectedView();
    w.main.ShowParameters(record);
}

QStringList CellTexts(const StringGrid& grid)
{
    // The texts run row by row, headings included, so a cell sits at row * 21 + column.
    // HeadingsNeverBecomeCurrent() relies on that: the first 21 are the top row, and index row *
    // 21 is a row's heading.
    QStringList texts;
    for (int row = 0; row < grid.rowCount(); ++row) {
        for (int column = 0; column < grid.columnCount(); ++column) {
            texts << grid.cellText({.column = column, .row = row});
        }
    }
    return texts;
}

void ClickCell(StringGrid& grid, int column, int row)
{
    // Item views take the mouse on their viewport, not on the outer frame, and visualRect() is in
    // viewport coordinates, so the two go together. The model index again wants the row first.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                      grid.visualRect(grid.model()->index(row, column)).center());
}

// Picks an item as the operator does: opens the selector's list, walks to the item with the
// arrow keys and takes it with Enter.
void Choose(QComboBox& selector, int index)
{
    // The choice goes through the list because Qt emits activated() only for a user's choice;
    // setCurrentIndex() would leave out whatever hangs on that signal. The selector must be
    // enabled, and its window shown, before the call.
    selector.showPopup();
    QAbstractItemView* list = selector.view();
    QTRY_VERIFY(list->isVisible());
    // Home makes the walk independent of the item selected before: from there, index 3 takes
    // exactly three presses of Down.
    QTest::keyClick(list, Qt::Key_Home);
    for (int row = 0; row < index; ++row) {
        QTest::keyClick(list, Qt::Key_Down);
    }
    QTest::keyClick(list, Qt::Key_Return);
    // The list closes through the event loop, so the wait comes before the index is read. The last
    // comparison stops a wrong walk here rather than in a later check that would be harder to
    // read.
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(selector.currentIndex(), index);
}

// "Send parameters" clicked, without a worker to reach: what the status line says then, empty
// when the grid's check let the record go.
QString SendParameters(const MainControls& ui)
{
    // The old message is wiped first, or a refusal from an earlier click would be read as the
    // answer to this one. A disabled Button2 ignores the click and gives the same empty text as a
    // record let go, so the window must be in the connected look.
    ui.StatusResult->setToolTip(QString());
    QTest::mouseClick(ui.Button2, Qt::LeftButton);
    return ui.StatusResult->toolTip();
}

// Keys go where the operator's keys go: to the widget that has the focus. Each character is a
// key of its own, also one beyond Latin-1, as a keyboard layout that has it sends it.
void TypeKeys(QWidget& fallback, const QString& keys)
{
    for (const QChar key : keys) {
        // The target is looked up anew for each character, since the first one may open a cell
        // editor that takes the focus; the following ones must then go to the editor and not to
        // the grid.
        QWidget* target = QApplication::focusWidget();
        // The key code is the upper-case character, as Qt numbers its letter keys, while the text
        // carries the character as typed: for "a" the code is that of "A" and the text is "a".
        QTest::sendKeyEvent(QTest::Click, target != nullptr ? target : &fallback,
                            static_cast<Qt::Key>(key.toUpper().unicode()), QString(key),
                            Qt::NoModifier);
    }
}

void PressKey(QWidget& fallback, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    // Used for keys that carry no text of their own, such as arrows, Tab and Escape. The fallback
    // is needed only while no widget has the focus, which would otherwise mean a null target.
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target != nullptr ? target : &fallback, key, modifiers);
}

// One notch of the mouse wheel (away from the operator) over the middle of the control, as the
// window system delivers it: to the window, which hands it to the widget under the pointer and,
// while that one ignores it, to its parents. Widgets that take the focus by the wheel take it
// here as they would from a real wheel.
void WheelOver(QWidget& control)
{
    QWidget* window = control.window();
    // The event carries the same point twice, in window and in screen coordinates. The window
    // finds the widget under the pointer from the first, so the control must not be covered by
    // another at its centre.
    const QPoint centre = control.rect().center();
    QWheelEvent wheel(control.mapTo(window, centre), control.mapToGlobal(centre), QPoint(),
                      QPoint(0, QWheelEvent::DefaultDeltasPerStep), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Qt hands out focus by wheel only for events marked as coming from the window system. Without
    // the mark, a control that grabs the focus on a wheel turn would go unnoticed, and the focus
    // check after the turn would prove nothing.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::instance()->notify(window->windowHandle(), &wheel);
}

// Counts the wheel events that reach a widget.
class WheelCounter : public QObject
{
public:
    // Installs itself on the watched widget, which must outlive the installation; in the test the
    // counter is declared after the windows and so goes first. Since a wheel event climbs to a
    // parent only while the child ignores it, a count at the window tells that the control let it
    // pass.
    explicit WheelCounter(QWidget& watched) { watched.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Wheel ? 1 : 0;
        // False lets the event go on to the widget, so that counting does not alter the behaviour
        // under test.
        return false;
    }
};

QString FocusName()
{
    // No focus gives an empty name, which compares unequal to a control's name and so fails
    // readably instead of crashing on a null pointer.
    const QWidget* focus = QApplication::focusWidget();
    return focus != nullptr ? focus->objectName() : QString();
}

// Text reaching a line edit by one of the ways other than a plain key: a key event carrying
// several characters, a paste from the clipboard, a drop, an input method's commit.
void Arrive(QLineEdit* edit, const QString& way, const QString& text)
{
    if (way == QLatin1String("key")) {
        // One key event holds the whole text, as some keyboards and input tools send it. The
        // filter therefore has to judge a string here and not a single character.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
        QApplication::sendEvent(edit, &press);
    } else if (way == QLatin1String("paste")) {
        // The clipboard belongs to the whole desktop session, so it is filled right before the key
        // that reads it.
        QApplication::clipboard()->setText(text);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    } else if (way == QLatin1String("drop")) {
        // A drop inserts at the pointer, so the point lies three pixels inside the right edge,
        // past the short texts the rows start with: "5" with "12" dropped gives "512". The enter
        // event comes first, as in a real drag, to let the edit accept the data before it is
        // released.
        QMimeData data;
        data.setText(text);
        const QPointF end(edit->width() - 3, edit->height() / 2); // after the text
        QDragEnterEvent enter(end.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(edit, &enter);
        QDropEvent drop(end, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(edit, &drop);
    } else {
        // The remaining way, "input method": the text arrives as a commit, without any key event,
        // so a filter on key presses alone would not see it.
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(edit, &commit);
    }
}

// Takes the addresses the window hands to the desktop instead of opening them.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls its handler by the slot's name, so the class needs Q_OBJECT and the
    // name must match the "open" given at registration. The addresses are kept in the order they
    // came, which the test compares by index.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// Qt Test runs the private slots in the order of declaration and feeds a slot from its namesake
// ending in _data, once per row. A new test must be declared here to run at all. There is no
// common setup or cleanup, so whatever a test changes in the application itself, such as URL
// handlers, it must put back.
class MainFormTest : public QObject
{
    Q_OBJECT
private slots:
    void StartsInTheDisconnectedLook();
    void MakingTheWindowLeavesTheApplicationFont();
    void OpensCentredOnTheScreen();
    void SelectorListsOpenInTheSelectorsFontAndWidth_data();
    void SelectorListsOpenInTheSelectorsFontAndWidth();
    void LinkLabelsFitTheBrandStripAndOpenTheirAddresses();
    void LooksAndLampFollowTheNotifications();
    void SearchPromptAndWaitWindow();
    void FailedConnectionSaysWhyOnceTheWaitWindowIsGone_data();
    void FailedConnectionSaysWhyOnceTheWaitWindowIsGone();
    void ShowThenCollect_data();
    void ShowThenCollect();
    void DayListFollowsMonthAndYear();
    void SelectorsAndEditsTakeTheWheelOnlyWhenFocused_data();
    void SelectorsAndEditsTakeTheWheelOnlyWhenFocused();
    void SerialEditsFilterKeysAndClampOnExit_data();
    void SerialEditsFilterKeysAndClampOnExit();
    void TextArrivingOtherThanByKeysPassesTheFilter_data();
    void TextArrivingOtherThanByKeysPassesTheFilter();
    void InfoEditTakesWhatTheCodePageHoldsAndCountsItsBytes_data();
    void InfoEditTakesWhatTheCodePageHoldsAndCountsItsBytes();
    void ArrowKeysOnTheButtonsStayInTheirRow_data();
    void ArrowKeysOnTheButtonsStayInTheirRow();
    void GridPaintsInactiveGreyAndInvalidRed_data();
    void GridPaintsInactiveGreyAndInvalidRed();
    void GridKeyFilterAndEditingSwitch();
    void ArrowKeysMoveBetweenCellsAndTypingEditsTheCurrentOne();
    void GridEditorKeys_data();
    void GridEditorKeys();
    void GridDrawsTheCurrentCell();
    void DigitsTypedOnAnInactiveCellChangeNoCell();
    void HeadingsNeverBecomeCurrent_data();
    void HeadingsNeverBecomeCurrent();
    void ResetAndCheckStopAtFirstBadCell();
    void TemplateSaveAndLoad();
    void TemplateWithBadFirstLineChangesNothing_data();
    void TemplateWithBadFirstLineChangesNothing();
    void TemplateWithALineBreakInACellIsNotSaved();
    void InvalidDataFileIsRefused();
};

void MainFormTest::StartsInTheDisconnectedLook()
{
    Windows w;
    const auto& ui = w.ui;
    QCOMPARE(w.main.windowTitle(), QStringLiteral("Moisture Meter Programmer 1.06"));
    QCOMPARE(w.main.size(), QSize(676, 469 + 22)); // the layout, and the status line under it
    // The controls are tested one by one, because a false from ParameterControlsEnabled() would be
    // satisfied by a single disabled control.
    QVERIFY(!ui.Edit1->isEnabled() && !ui.Button2->isEnabled() && !ui.Button3->isEnabled() &&
            !ui.Button5->isEnabled() && !ui.Button6->isEnabled() && !ui.Button7->isEnabled() &&
            !ui.Button8->isEnabled() && !ui.StringGrid1->isEnabled());
    QVERIFY(!ui.Edit2->isEnabled());
    QCOMPARE(ui.Button1->text(), QStringLiteral("Search and connect"));
    QCOMPARE(ui.Button1->property("Tag").toInt(), 0);
    QCOMPARE(ui.Label13->text(), QString());
    QCOMPARE(ui.Shape1->color(), LampGrey(w.main));
    QCOMPARE(ui.Edit1->text(), QStringLiteral("0"));
    QCOMPARE(ui.Edit2->text(), QStringLiteral("0"));
    QCOMPARE(ui.Edit3->text(), QStringLiteral("0"));
    QVERIFY(!ui.CheckBox1->isChecked());
    QCOMPARE(ui.ComboBox10->currentText(), QStringLiteral("1"));
    // At start the date selectors show the local date. An unset date in a record is another
    // matter: ShowThenCollect() expects today's date in UTC for it.
    const QDate today = QDate::currentDate();
    for (auto [y, m, d] : {std::tuple{ui.ComboBox1, ui.ComboBox2, ui.ComboBox3},
                           std::tuple{ui.ComboBox4, ui.ComboBox5, ui.ComboBox6},
                           std::tuple{ui.ComboBox7, ui.ComboBox8, ui.ComboBox9}}) {
        QCOMPARE(y->currentText(), QString::number(today.year()));
        QCOMPARE(m->currentText(), QString::number(today.month()));
        QCOMPARE(d->currentText(), QString::number(today.day()));
        // The year list begins at 2000, so an item's index is the year less 2000, which is also
        // how the record stores it: 2024 is item 24.
        QCOMPARE(y->itemText(0), QStringLiteral("2000"));
    }
    // A column heading is the last digit of the entry's number and a row heading is the number of
    // its first entry. Column 11 is the eleventh entry of a row and shows "0" again; column 20 of
    // row 9 is entry 160 + 19 = 179.
    QCOMPARE(ui.StringGrid1->cellText({.column = 1, .row = 0}), QStringLiteral("0"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 11, .row = 0}), QStringLiteral("0"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 20, .row = 0}), QStringLiteral("9"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 0, .row = 9}), QStringLiteral("160"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 0, .row = 0}), QString());
    // Every control sits where the layout puts it, and the labels lead to their controls.
    QCOMPARE(ui.StringGrid1->geometry(), QRect(8, 191, 657, 194));
    QCOMPARE(ui.Button1->geometry(), QRect(40, 391, 123, 49));
    QCOMPARE(ui.Label1->buddy(), ui.Edit1);
    QCOMPARE(ui.Edit4->maxLength(), 49);
}

void MainFormTest::MakingTheWindowLeavesTheApplicationFont()
{
    // The message boxes and file dialogs are in the application's font, not the window's.
    const QFont before = QApplication::font();
    Windows w;
    QCOMPARE(QApplication::font(), before);
    // Qt keeps fonts per widget class beside the general one. Asking with a line edit as the
    // argument catches a font set for that class, which the plain comparison above would miss.
    QCOMPARE(QApplication::font(w.ui.Edit1), before);
}

void MainFormTest::SelectorListsOpenInTheSelectorsFontAndWidth_data()
{
    // The rows take selectors of both font sizes, so a list that had the same fixed size
    // everywhere would fail one of them.
    QTest::addColumn<QString>("selector");
    QTest::addColumn<int>("pixels");
    QTest::newRow("year of manufacture, 11 pixels") << "ComboBox1" << 11;
    QTest::newRow("day of characteristics, 12 pixels") << "ComboBox6" << 12;
    QTest::newRow("active ranges, 12 pixels") << "ComboBox10" << 12;
}

void MainFormTest::SelectorListsOpenInTheSelectorsFontAndWidth()
{
    QFETCH(QString, selector);
    QFETCH(int, pixels);
    Windows w;
    ShowConnected(w);
    auto* combo = w.main.findChild<QComboBox*>(selector);
    QVERIFY(combo != nullptr);
    QCOMPARE(combo->font().pixelSize(), pixels);
    QVERIFY(combo->font().bold());
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    // The popup appears through the event loop, hence the wait. The font and width are read only
    // after it, when the list has been made and laid out.
    QTRY_VERIFY(list->isVisible());
    // The list is made on this first click: it takes the selector's face all the same.
    QCOMPARE(list->font().family(), combo->font().family());
    QCOMPARE(list->font().pixelSize(), pixels);
    QVERIFY(list->font().bold());
    // Its numbers fit the selector's width: the list is no wider than the selector.
    QCOMPARE(list->window()->width(), combo->width());
    // The popup is a window of its own; it is closed before the form that owns the selector is
    // destroyed at the end of the test.
    combo->hidePopup();
}

void MainFormTest::OpensCentredOnTheScreen()
{
    Windows w;
    // Asked for before it is shown: where no window manager places it, it opens there.
    const QRect screen = w.main.screen()->availableGeometry();
    // One pixel of difference is allowed because QRect::center() rounds to whole pixels: an even
    // width within an odd one has no exact middle.
    QVERIFY(qAbs(w.main.geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(w.main.geometry().center().y() - screen.center().y()) <= 1);
    w.main.show();
    QCOMPARE(w.main.size(), QSize(676, 469 + 22)); // the layout, and the status line under it
}

void MainFormTest::LinkLabelsFitTheBrandStripAndOpenTheirAddresses()
{
    Windows w;
    w.main.show();
    const auto& ui = w.ui;
    QCOMPARE(ui.Label11->pos(), QPoint(458, 6));
    QCOMPARE(ui.Label12->pos(), QPoint(562, 6));
    // Each address followed by one blank; the texts measured in the labels' own font.
    for (const QLabel* label : {ui.Label11, ui.Label12}) {
        QVERIFY(label->text().endsWith(QLatin1Char(' ')));
        QVERIFY(!label->text().trimmed().contains(QLatin1Char(' ')));
        QVERIFY(label->font().italic() && label->font().underline());
    }
    const QFontMetrics web(ui.Label11->font());
    const QFontMetrics mail(ui.Label12->font());
    // The web address is measured without its trailing blank, since only the visible end counts
    // for the gap. With the labels at 458 and 562, a gap of 6 leaves the address at most 98
    // pixels.
    const int webEnd = ui.Label11->x() + web.horizontalAdvance(ui.Label11->text().trimmed());
    const int mailEnd = ui.Label12->x() + mail.horizontalAdvance(ui.Label12->text());
    QVERIFY2(ui.Label12->x() - webEnd >= 6,
             qPrintable(QStringLiteral("gap of %1 px").arg(ui.Label12->x() - webEnd)));
    QVERIFY2(mailEnd <= ui.Panel1->contentsRect().right(),
             qPrintable(QStringLiteral("ends at %1").arg(mailEnd)));
    // The label boxes, not just their texts, must keep apart: a click near the edge goes to the
    // label whose box holds the point.
    QVERIFY(ui.Label11->geometry().right() < ui.Label12->geometry().left());
    QVERIFY(ui.Panel1->contentsRect().contains(ui.Label12->geometry()));

    // A click opens what the label shows.
    UrlCatcher catcher;
    // The handlers are registered before the clicks, or the clicks would start the desktop's real
    // browser and mail program.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
    QTest::mouseClick(ui.Label11, Qt::LeftButton);
    QTest::mouseClick(ui.Label12, Qt::LeftButton);
    // The handlers are global to the application and point to a local object. They are removed
    // before the checks below, since a failing check returns at once and would leave them pointing
    // to a destroyed catcher.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    // The count is compared first so that a missing address ends the test here instead of indexing
    // past the end of the list.
    QCOMPARE(catcher.opened.size(), 2);
    QCOMPARE(catcher.opened[0], QUrl(QStringLiteral("https://") + ui.Label11->text().trimmed()));
    QCOMPARE(catcher.opened[1], QUrl(QStringLiteral("mailto:") + ui.Label12->text().trimmed()));
}

void MainFormTest::LooksAndLampFollowTheNotifications()
{
    Windows w;
    auto& m = w.main;
    m.EnterConnectedView();
    QVERIFY(ParameterControlsEnabled(w.ui));
    QVERIFY(!w.ui.Edit2->isEnabled());
    QCOMPARE(w.ui.Button1->text(), QStringLiteral("Disconnect"));
    // The Tag property goes with the button's text: 0 beside "Search and connect" at the start, 1
    // beside "Disconnect". ResetAndCheckStopAtFirstBadCell() reads it to see that the window is
    // still connected.
    QCOMPARE(w.ui.Button1->property("Tag").toInt(), 1);
    QCOMPARE(w.ui.Label13->text(),
             QStringLiteral("Till disconnect, do not push any key on the device"));

    const auto* bar = Find<QProgressBar>(w.progress, "ProgressBar1");
    // The argument is the number of steps, which becomes the bar's maximum with the value back at
    // 0. While the upload runs the parameter controls are off and Button1 shows its disconnected
    // text, yet Button1 and Button4 stay usable.
    m.BeginUploadProgress(8);
    QVERIFY(!w.ui.Edit1->isEnabled());
    QVERIFY(w.ui.Button1->isEnabled() && w.ui.Button4->isEnabled());
    QCOMPARE(w.ui.Button1->text(), QStringLiteral("Search and connect"));
    QVERIFY(w.progress.isVisible());
    QCOMPARE(bar->maximum(), 8);
    QCOMPARE(bar->value(), 0);
    m.StepUploadProgress();
    m.StepUploadProgress();
    QCOMPARE(bar->value(), 2);
    // Ending the progress must both hide the window and bring the connected look back; nothing
    // else in this test calls EnterConnectedView() again before the check.
    m.EndUploadProgress();
    QVERIFY(!w.progress.isVisible());
    QVERIFY(ParameterControlsEnabled(w.ui));

    m.LampIdle();
    QCOMPARE(w.ui.Shape1->color(), QColor(0, 0, 255));
    m.LampBusy();
    QCOMPARE(w.ui.Shape1->color(), QColor(0, 255, 0));
    m.LampOff();
    QCOMPARE(w.ui.Shape1->color(), LampGrey(m));

    m.EnterDisconnectedView();
    QVERIFY(!w.ui.Edit1->isEnabled() && !w.ui.StringGrid1->isEnabled());
    QCOMPARE(w.ui.Label13->text(), QString());

    // Each pair joins a notification to its text, so both run through the same checks. The member
    // functions take no argument and are called through the pointer.
    for (auto [report, text] :
         {std::pair{&MainForm::ReportNoRadio, "BT module not enabled or not installed"},
          std::pair{&MainForm::ReportLinkLost,
                    "Connection lost or unrecoverable transmission error."}}) {
        // The record of the box is made anew in each round, so that what the first box left cannot
        // satisfy the checks on the second. The answer is arranged before the call, which does not
        // return until the box is closed.
        SeenBox seen;
        AnswerNextBox(seen);
        (m.*report)();
        QVERIFY(seen.seen);
        QCOMPARE(seen.title, QStringLiteral("Error"));
        QCOMPARE(seen.text, QString::fromUtf8(text));
        QCOMPARE(seen.icon, QMessageBox::Critical);
    }
}

void MainFormTest::SearchPromptAndWaitWindow()
{
    Windows w;
    // The button belongs to the prompt and not to the main window, which has a Button4 of its own;
    // the lookup therefore starts from the prompt.
    auto* cancel = Find<QPushButton>(w.prompt, "Button4");
    w.main.show();
    w.main.ShowSearching();
    QVERIFY(w.prompt.isVisible());
    // The main window is blocked while the prompt is open, but the prompt itself must stay enabled
    // or its Cancel button could not be clicked.
    QVERIFY(!w.main.isEnabled());
    QCOMPARE(w.prompt.windowTitle(), QStringLiteral("Searching...."));
    QVERIFY(w.prompt.isEnabled());
    cancel->click(); // Cancel disables itself at once
    QVERIFY(!cancel->isEnabled());
    QTest::keyClick(&w.prompt, Qt::Key_Escape); // Escape does not close it
    QVERIFY(w.prompt.isVisible());
    w.main.HideSearching();
    QVERIFY(!w.prompt.isVisible());
    QVERIFY(w.main.isEnabled());
    // The second search shows that opening the prompt enables Cancel again; the click above had
    // left it disabled, and the prompt object is the same one.
    w.main.ShowSearching();
    QVERIFY(cancel->isEnabled());
    w.main.HideSearching();

    w.main.ShowConnecting();
    QVERIFY(w.wait.isVisible() && !w.main.isEnabled());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    w.main.HideConnecting();
    QVERIFY(!w.wait.isVisible() && w.main.isEnabled());
    // Override cursors form a stack shared by the whole application, so showing and hiding must
    // balance. A cursor left over would stay through the tests that follow.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void MainFormTest::FailedConnectionSaysWhyOnceTheWaitWindowIsGone_data()
{
    QTest::addColumn<mmp::ConnectFailure>("reason");
    QTest::addColumn<QString>("says"); // a part of the box's text; none: no box
    // Row names are the enum's own names. newRow() takes a C string, so the text behind
    // ConnectFailureName() has to end with a zero.
    const auto row = [](mmp::ConnectFailure reason, const char* says) {
        QTest::newRow(mmp::ConnectFailureName(reason).data()) << reason << QString::fromUtf8(says);
    };
    row(mmp::ConnectFailure::Unknown, "could not be opened");
    row(mmp::ConnectFailure::PinRequired, "asks for a PIN");
    row(mmp::ConnectFailure::PairingRefused, "refused to pair");
    row(mmp::ConnectFailure::NotAnswering, "does not answer");
    row(mmp::ConnectFailure::NoSerialPort, "no Serial Port service");
    row(mmp::ConnectFailure::ProfileHeld, "Another program holds the meter's Serial Port service");
    row(mmp::ConnectFailure::AdapterOff, "radio is switched off");
    row(mmp::ConnectFailure::BluetoothMissing, "Bluetooth service is not running");
    row(mmp::ConnectFailure::RegistrationLost, "dropped this program's Serial Port registration");
    row(mmp::ConnectFailure::Busy, "already connecting");
    // The operator who cancelled the question for the PIN knows why.
    row(mmp::ConnectFailure::PinCancelled, "");
}

// As the worker issues them: the "Wait" window goes, then the reason comes.
void MainFormTest::FailedConnectionSaysWhyOnceTheWaitWindowIsGone()
{
    QFETCH(mmp::ConnectFailure, reason);
    QFETCH(QString, says);
    Windows w;
    w.main.show();
    w.main.ShowConnecting();
    w.main.HideConnecting();
    SeenBox seen;
    // Answers a box that should not be there, too: a silent reason must not hang the test.
    QTimer anyBox;
    // A modal box runs its own event loop inside ReportConnectFailed(), and the timer keeps firing
    // there. It looks for a box every 10 ms, notes it while it is still open and then clicks OK,
    // which lets the call return.
    connect(&anyBox, &QTimer::timeout, &anyBox, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = mmp::test::SeeBox(*box);
            box->button(QMessageBox::Ok)->click();
        }
    });
    anyBox.start(10);
    w.main.ReportConnectFailed(reason);
    // Stopped as soon as the call is back: the lambda holds references to locals of this test, and
    // no later box is meant for it.
    anyBox.stop();
    if (says.isEmpty()) {
        QVERIFY(!seen.seen);
        return;
    }
    QVERIFY(seen.seen);
    QCOMPARE(seen.title, QStringLiteral("Error"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    // The reason and the remedy come as pointer and length, so the length is passed on and no
    // ending zero is relied upon. The box must show them with an empty line between.
    const mmp::ConnectFailureText text = mmp::DescribeConnectFailure(reason);
    const QString why = QString::fromUtf8(text.reason.data(), qsizetype(text.reason.size()));
    const QString remedy = QString::fromUtf8(text.remedy.data(), qsizetype(text.remedy.size()));
    QVERIFY(!why.isEmpty() && !remedy.isEmpty());
    QCOMPARE(seen.text, why + QStringLiteral("\n\n") + remedy);
    // The comparison above takes its text from the same table as the box and would follow a mix-up
    // there. The phrase written in the data row ties each reason to its own wording.
    QVERIFY2(why.contains(says), qPrintable(why));
    // The list of other windows was noted while the box was up, which is the moment that matters:
    // the "Wait" window must be gone by then, not just by the end of the test.
    QVERIFY(!seen.otherWindows.contains(QStringLiteral("Wait")));
    QVERIFY(w.main.isEnabled());
}

void MainFormTest::ShowThenCollect_data()
{
    QTest::addColumn<mmp::ParamBlock>("shown");
    QTest::addColumn<mmp::ParamBlock>("collected"); // what the window sends back

    const QDate today = QDateTime::currentDateTimeUtc().date();
    // A date is stored as the year less 2000, the month less 1 and the day less 1. The base
    // record's {24, 2, 14} is therefore 15 March 2024, and {23, 10, 29} is 30 November 2023.
    const std::array<std::uint8_t, 3> todayBytes{static_cast<std::uint8_t>(today.year() - 2000),
                                                 static_cast<std::uint8_t>(today.month() - 1),
                                                 static_cast<std::uint8_t>(today.day() - 1)};
    mmp::ParamBlock base;
    base.SerialNo = 4660;
    base.CalibrationCoefficient = 1000;
    base.ManufactureDate = {24, 2, 14};
    base.CharacteristicsDate = {23, 10, 29};
    base.ServiceDate = {24, 1, 28}; // 29 February 2024
    base.ActiveRangeCount = 5;
    for (std::size_t k = 0; k < base.RangeMap.size(); ++k) {
        base.RangeMap[k] = static_cast<std::uint8_t>(k + 1);
    }
    QTest::newRow("plain record comes back") << base << base;

    // Three zero bytes would read as 1 January 2000 by the storage rule, but the window takes them
    // as no date and fills in today.
    mmp::ParamBlock unset = base;
    unset.ManufactureDate = {0, 0, 0};
    mmp::ParamBlock unsetBack = unset;
    unsetBack.ManufactureDate = todayBytes;
    QTest::newRow("unset date becomes today's UTC date") << unset << unsetBack;

    // All three parts lie past their lists: year 200 becomes the list's last year, which is the
    // current one, month 12 becomes 11 for December, and day 40 becomes 30 for the 31st.
    mmp::ParamBlock clamped = base;
    clamped.ManufactureDate = {200, 12, 40};
    mmp::ParamBlock clampedBack = base;
    clampedBack.ManufactureDate = {todayBytes[0], 11, 30};
    QTest::newRow("year, month and day clamp to the last item") << clamped << clampedBack;

    // The stored day 30 is the 31st, cut to the stored 28, the 29th. The next case does the same
    // for 2023, where the stored 28 is cut to 27.
    mmp::ParamBlock leapDay = base;
    leapDay.ManufactureDate = {24, 1, 30};
    mmp::ParamBlock leapDayBack = base;
    leapDayBack.ManufactureDate = {24, 1, 28};
    QTest::newRow("February of a leap year has 29 days") << leapDay << leapDayBack;

    mmp::ParamBlock plainFeb = base;
    plainFeb.ManufactureDate = {23, 1, 28};
    mmp::ParamBlock plainFebBack = base;
    plainFebBack.ManufactureDate = {23, 1, 27};
    QTest::newRow("February of another year has 28 days") << plainFeb << plainFebBack;

    // With a count of 0 the 99 in the first entry has to survive the round trip, because the cells
    // are read for active entries only.
    mmp::ParamBlock noRanges = base;
    noRanges.ActiveRangeCount = 0;
    noRanges.RangeMap[0] = 99;
    QTest::newRow("no active range reads no cell") << noRanges << noRanges;

    // The selector ends at 180, so a larger count shows as its last item and comes back as that.
    // The map is the same in both records: only the count is cut.
    mmp::ParamBlock many = base;
    many.ActiveRangeCount = 200;
    mmp::ParamBlock manyBack = base;
    manyBack.ActiveRangeCount = 180;
    QTest::newRow("200 active ranges show and come back as 180") << many << manyBack;

    // The count is three bytes wide; with all bits set it is 16777215, which has to pass through
    // its edit without losing a digit or turning negative.
    mmp::ParamBlock usage = base;
    usage.UsageCount = {0xFF, 0xFF, 0xFF};
    QTest::newRow("usage count of 24 set bits round-trips") << usage << usage;

    // The test hands CollectParameters() a record that still holds these bytes, so zeros can come
    // back only if it clears them itself.
    mmp::ParamBlock reserved = base;
    reserved.Reserved = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    mmp::ParamBlock reservedBack = base;
    QTest::newRow("reserved bytes go back as zero") << reserved << reservedBack;

    // Only 0xFF counts as on. A 0x01 shows as an unticked box and is sent back as 0x00, not as the
    // byte that came in.
    mmp::ParamBlock flag = base;
    flag.PrintoutFlag = 0x01;
    mmp::ParamBlock flagBack = base;
    flagBack.PrintoutFlag = 0x00;
    QTest::newRow("printout flag other than FF is off") << flag << flagBack;
    mmp::ParamBlock flagOn = base;
    flagOn.PrintoutFlag = 0xFF;
    QTest::newRow("printout flag FF is on") << flagOn << flagOn;

    mmp::ParamBlock info = base;
    // The blank after \xE4 is needed: a hexadecimal escape runs on over further hex digits and
    // would swallow the 0 that follows. The array is 50 bytes with its ending zero, and copying 49
    // leaves the field full with no zero in it.
    const char text49[] = "Velmor service \xE4 01234567890123456789012345678901"; // 49 bytes
    static_assert(sizeof text49 == 50);
    std::memcpy(info.InfoText.data(), text49, 49);
    QTest::newRow("49-byte info text without zero shows whole") << info << info;
}

void MainFormTest::ShowThenCollect()
{
    QFETCH(mmp::ParamBlock, shown);
    QFETCH(mmp::ParamBlock, collected);
    Windows w;
    mmp::ParamBlock record = shown;
    w.main.ShowParameters(record);
    // The record to fill starts as the one shown, so fields that CollectParameters() does not
    // write compare equal. Any difference comes from what it does write.
    mmp::ParamBlock back = record;
    w.main.CollectParameters(back);
    // The records are compared as raw bytes, which covers all the fields at once, reserved ones
    // included. In hex a failure shows which byte differs.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(&back), 256).toHex(),
             QByteArray(reinterpret_cast<const char*>(&collected), 256).toHex());
}

void MainFormTest::DayListFollowsMonthAndYear()
{
    Windows w;
    auto& ui = w.ui;
    mmp::ParamBlock rec;
    // The 31st is chosen because a shorter month must then move the day. List indexes here are one
    // less than the number shown: item 1 is February, item 14 the 15th; in the year list item 23
    // is 2023.
    rec.ManufactureDate = {24, 0, 30}; // 31 January 2024
    rec.ActiveRangeCount = 1;
    ShowConnected(w, rec);
    QCOMPARE(ui.ComboBox3->count(), 31);
    // The operator picks February: the 31st becomes the 29th (2024 is a leap year).
    Choose(*ui.ComboBox2, 1);
    QCOMPARE(ui.ComboBox3->count(), 29);
    QCOMPARE(ui.ComboBox3->currentText(), QStringLiteral("29"));
    // ... then 2023: the 29th becomes the 28th.
    Choose(*ui.ComboBox1, 23);
    QCOMPARE(ui.ComboBox3->count(), 28);
    QCOMPARE(ui.ComboBox3->currentText(), QStringLiteral("28"));
    // April keeps a 15th.
    Choose(*ui.ComboBox3, 14);
    // Item 3 is April. Its 30 days hold the 15th, so the length of the list changes and the chosen
    // day must not.
    Choose(*ui.ComboBox2, 3);
    QCOMPARE(ui.ComboBox3->count(), 30);
    QCOMPARE(ui.ComboBox3->currentText(), QStringLiteral("15"));
    // Picking a day changes no list; the other dates are untouched.
    const int otherCount = ui.ComboBox6->count();
    // Item 20 is the 21st. The manufacture date's day list keeps its 30 items, and the list of the
    // characteristics date keeps the length it had before.
    Choose(*ui.ComboBox3, 20);
    QCOMPARE(ui.ComboBox3->count(), 30);
    QCOMPARE(ui.ComboBox6->count(), otherCount);
}

void MainFormTest::SelectorsAndEditsTakeTheWheelOnlyWhenFocused_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("focused");
    QTest::newRow("year of manufacture, not focused") << "ComboBox1" << false;
    QTest::newRow("month of characteristics, not focused") << "ComboBox5" << false;
    QTest::newRow("day of service, not focused") << "ComboBox9" << false;
    QTest::newRow("active ranges, not focused") << "ComboBox10" << false;
    QTest::newRow("serial number, not focused") << "Edit1" << false;
    QTest::newRow("info, not focused") << "Edit4" << false;
    // A notch away from the operator steps a selector to the item before, so five active ranges
    // become four. A focused row needs a selector that is not at its first item, or nothing would
    // change and the test would fail.
    QTest::newRow("year of manufacture, focused") << "ComboBox1" << true;
    QTest::newRow("active ranges, focused") << "ComboBox10" << true;
}

// A wheel turned to scroll the window changes no value on its way: only the selector the
// operator has chosen with the keyboard or a click takes it.
void MainFormTest::SelectorsAndEditsTakeTheWheelOnlyWhenFocused()
{
    // The same steps serve both cases: give the focus to the control or to Button1, turn the wheel
    // over the control, then compare its value, the focus and the record that would be sent.
    QFETCH(QString, control);
    QFETCH(bool, focused);
    Windows w;
    ShowConnected(w);
    QWidget* target = w.main.findChild<QWidget*>(control);
    QVERIFY(target != nullptr);
    auto* selector = qobject_cast<QComboBox*>(target);
    auto* edit = qobject_cast<QLineEdit*>(target);
    // An edit gets a number of its own so that a step of the wheel would show; a selector already
    // has a value from the record.
    if (edit != nullptr) {
        edit->setText(QStringLiteral("1234"));
    }
    const auto value = [&] { return selector != nullptr ? selector->currentText() : edit->text(); };
    const QString before = value();
    QWidget* focus = focused ? target : static_cast<QWidget*>(w.ui.Button1);
    focus->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), focus);
    WheelCounter window(w.main);
    // Both collected records start from the same base, so a difference between them can come only
    // from a control that changed in between, be it the one under the pointer or another.
    mmp::ParamBlock sentBefore = FiveActiveRanges();
    w.main.CollectParameters(sentBefore);

    WheelOver(*target);

    // Checked for both cases: a control that takes the focus from the wheel would change its value
    // on the next notch, though this one passed.
    QCOMPARE(QApplication::focusWidget(), focus);
    mmp::ParamBlock sent = FiveActiveRanges();
    w.main.CollectParameters(sent);
    if (focused) {
        QVERIFY(value() != before);
        // The focused selector accepts the event, so it does not climb to the window as well and
        // cannot scroll it at the same time.
        QCOMPARE(window.count, 0);
        return;
    }
    QCOMPARE(value(), before);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(&sent), sizeof sent),
             QByteArray(reinterpret_cast<const char*>(&sentBefore), sizeof sentBefore));
    // Passed on to the window, to scroll what holds the control.
    QCOMPARE(window.count, 1);
}

void MainFormTest::SerialEditsFilterKeysAndClampOnExit_data()
{
    // The typed text holds two marks that the test turns into actions: \b presses Backspace and
    // \x01 selects all. The other characters are typed as they stand.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("afterTyping");
    QTest::addColumn<QString>("afterExit");
    QTest::newRow("digits pass") << ""
                                 << "123"
                                 << "123"
                                 << "123";
    QTest::newRow("letters, blanks and signs are dropped") << ""
                                                           << "1a -2.3"
                                                           << "123"
                                                           << "123";
    // Six characters fit, so 123456 can be typed though it is above the range; the value is cut to
    // 65535 only when the edit is left.
    QTest::newRow("seventh digit refused") << "123456"
                                           << "7"
                                           << "123456"
                                           << "65535";
    // The literal is split in two because "\x017" would be read as the single character 0x17. The
    // refusal holds even though the selected text would have made room for the digit.
    QTest::newRow("seventh digit refused over a selection") << "123456"
                                                            << "\x01"
                                                               "7"
                                                            << "123456"
                                                            << "65535";
    QTest::newRow("backspace always works") << "123456"
                                            << "\b"
                                            << "12345"
                                            << "12345";
    QTest::newRow("70000 becomes 65535") << ""
                                         << "70000"
                                         << "70000"
                                         << "65535";
    QTest::newRow("empty becomes 0") << "5"
                                     << "\b"
                                     << ""
                                     << "0";
    QTest::newRow("leading zeros stay") << ""
                                        << "00012"
                                        << "00012"
                                        << "00012";
    // The filter works on what the operator enters. Text set by the program, as this row's start
    // is, stays in the edit until the exit rule turns it into a number within range.
    QTest::newRow("negative text becomes 0") << "-5"
                                             << ""
                                             << "-5"
                                             << "0";
    QTest::newRow("text that is no number becomes 0") << "abc"
                                                      << ""
                                                      << "abc"
                                                      << "0";
}

void MainFormTest::SerialEditsFilterKeysAndClampOnExit()
{
    QFETCH(QString, start);
    QFETCH(QString, typed);
    QFETCH(QString, afterTyping);
    QFETCH(QString, afterExit);
    Windows w;
    ShowConnected(w);
    for (QLineEdit* edit : {w.ui.Edit1, w.ui.Edit3}) {
        edit->setText(start);
        edit->setFocus();
        // The cursor goes to the end with nothing selected, so that digits are added and Backspace
        // takes the last one: "123456" becomes "12345".
        edit->end(false);
        for (const QChar c : typed) {
            if (c == QLatin1Char('\b')) {
                QTest::keyClick(edit, Qt::Key_Backspace);
            } else if (c == QLatin1Char('\x01')) {
                edit->selectAll();
            } else {
                QTest::keyClicks(edit, QString(c));
            }
        }
        QCOMPARE(edit->text(), afterTyping);
        // Tab is what triggers the exit rule. The focus is checked next, since without a real
        // change of focus the text below would be compared before the rule had run.
        QTest::keyClick(edit, Qt::Key_Tab); // leaves the edit
        QVERIFY(!edit->hasFocus());
        QCOMPARE(edit->text(), afterExit);
    }
    // "00012" is collected as 12.
    if (afterExit == QStringLiteral("00012")) {
        // Leading zeros stay in the edit and fall away only in the number. The record starts
        // empty, so the 12 can have come only from Edit1.
        mmp::ParamBlock rec;
        w.main.CollectParameters(rec);
        QCOMPARE(static_cast<int>(rec.SerialNo), 12);
    }
}

void MainFormTest::TextArrivingOtherThanByKeysPassesTheFilter_data()
{
    QTest::addColumn<QString>("target"); // Edit1, Edit3, Edit4 or the cell of entry 1
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("arriving");
    QTest::addColumn<QString>("result");
    const auto row = [](const QByteArray& name, const char* target, const char* way,
                        const char* start, const char* arriving, const char* result) {
        QTest::newRow(name.constData())
            << QString::fromLatin1(target) << QString::fromLatin1(way) << QString::fromUtf8(start)
            << QString::fromUtf8(arriving) << QString::fromUtf8(result);
    };
    // The same cases run for each way of arriving, and the way becomes part of the row's name so
    // that names stay unique and a failure tells which path let the text in.
    for (const char* way : {"key", "paste", "drop", "input method"}) {
        const QByteArray on = QByteArray(" by ") + way;
        const auto named = [&on](const char* what) { return QByteArray(what) + on; };
        row(named("digits join Edit1"), "Edit1", way, "5", "12", "512");
        // A text is taken or refused as a whole: "1abc" is dropped altogether and its 1 does not
        // get through. This differs from typed keys, where "1a" leaves the 1.
        row(named("a letter refuses the text in Edit1"), "Edit1", way, "5", "1abc", "5");
        // The limit counts what the edit would hold afterwards: one character present and six
        // arriving make seven, one more than the six allowed. In a cell, below, one and four make
        // five against a limit of four.
        row(named("a seventh character refuses the text in Edit3"), "Edit3", way, "5", "123456",
            "5");
        row(named("a sign refuses the text in Edit3"), "Edit3", way, "", "-5", "");
        row(named("a line break refuses the text in Edit4"), "Edit4", way, "Info", " 1\n2", "Info");
        row(named("a tab refuses the text in Edit4"), "Edit4", way, "", "a\tb", "");
        row(named("a line separator refuses the text in Edit4"), "Edit4", way, "", "a\u2028b", "");
        row(named("printable text joins Edit4"), "Edit4", way, "Info", " \u00e4 2", "Info ä 2");
        row(named("a letter the code page lacks refuses the text in Edit4"), "Edit4", way, "Info",
            " \u0141\u00f3d\u017a", "Info");
        row(named("digits join a cell"), "cell", way, "1", "23", "123");
        row(named("a line break refuses the text in a cell"), "cell", way, "", "12\n34", "");
        row(named("a carriage return refuses the text in a cell"), "cell", way, "", "12\r", "");
        row(named("a fifth character refuses the text in a cell"), "cell", way, "1", "2345", "1");
        // A text the program put there (a template's, say) is kept, and still nothing else
        // gets in.
        row(named("a letter refuses the text in a cell holding one"), "cell", way, "1a", "b", "1a");
        // The start text already breaks the rule. It must neither be thrown out by the filter nor
        // make the filter let a letter through.
        row(named("a letter refuses the text in Edit1 holding a sign"), "Edit1", way, "-5", "x",
            "-5");
    }
}

void MainFormTest::TextArrivingOtherThanByKeysPassesTheFilter()
{
    QFETCH(QString, target);
    QFETCH(QString, way);
    QFETCH(QString, start);
    QFETCH(QString, arriving);
    QFETCH(QString, result);
    Windows w;
    ShowConnected(w);
    auto& ui = w.ui;
    QLineEdit* edit = nullptr;
    if (target == QLatin1String("cell")) {
        // Column 2 of row 1 is entry 1, active with five ranges. The text is set before the click
        // because the click opens an editor on what the cell holds.
        ui.StringGrid1->setCellText({.column = 2, .row = 1}, start);
        ClickCell(*ui.StringGrid1, 2, 1);
        QVERIFY(ui.StringGrid1->editorOpen());
        // The open editor is found by the focus, which it takes when it opens. If something else
        // had the focus, the cast would give null and the check below would stop the test.
        edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    } else {
        edit = w.main.findChild<QLineEdit*>(target);
        edit->setText(start);
        edit->setFocus();
    }
    QVERIFY(edit != nullptr);
    edit->end(false);
    Arrive(edit, way, arriving);
    QCOMPARE(edit->text(), result);
    if (target == QLatin1String("cell")) {
        // Read while the editor is still open: the cell follows the accepted text at once and does
        // not wait for Enter.
        QCOMPARE(ui.StringGrid1->cellText({.column = 2, .row = 1}), result);
    }
}

void MainFormTest::InfoEditTakesWhatTheCodePageHoldsAndCountsItsBytes_data()
{
    QTest::addColumn<QString>("way"); // "typed": one key a character; else as Arrive()
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("arriving");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("count");
    const auto row = [](const char* name, const char* way, const QString& start,
                        const char* arriving, const char* result, const char* count) {
        QTest::newRow(name) << QString::fromLatin1(way) << start << QString::fromUtf8(arriving)
                            << QString::fromUtf8(result) << QString::fromLatin1(count);
    };
    // Ł, ź and ✓ are not in Windows-1252; ü, ä and ó are, one byte each.
    row("typed, what the meter cannot hold is swallowed", "typed", "", "Prüfgerät Łódź ✓",
        "Prüfgerät ód ", "13 of 49 bytes");
    // Typed and pasted text are treated differently: a typed character the code page lacks is
    // dropped alone, while one such character in a paste refuses all of it, so "Info" stays.
    row("pasted, a character the meter cannot hold refuses the text", "paste", "Info", " Łódź",
        "Info", "4 of 49 bytes");
    row("dropped, a character the meter cannot hold refuses the text", "drop", "Info", " ✓", "Info",
        "4 of 49 bytes");
    row("the euro sign is one byte of the code page", "typed", "", "5 €", "5 €", "3 of 49 bytes");
    row("a fiftieth byte is refused", "typed", QString(49, QLatin1Char('x')), "y",
        QByteArray(49, 'x').constData(), "49 of 49 bytes");
    // Forty-seven bytes and two more make 49, so "äö" goes in and "ü" does not. Length alone cuts
    // a paste short, whereas a character outside the code page refuses it.
    row("a paste past 49 bytes takes what fits", "paste", QString(47, QLatin1Char('x')), "äöü",
        (QByteArray(47, 'x') + "äö").constData(), "49 of 49 bytes");
}

// The info text travels in the meter's code page: the edit takes only what it can hold, and
// says how much of the 49 bytes it uses.
void MainFormTest::InfoEditTakesWhatTheCodePageHoldsAndCountsItsBytes()
{
    QFETCH(QString, way);
    QFETCH(QString, start);
    QFETCH(QString, arriving);
    QFETCH(QString, result);
    QFETCH(QString, count);
    Windows w;
    ShowConnected(w);
    QLabel* counter = w.ui.InfoBytes;
    QLineEdit* edit = w.ui.Edit4;
    edit->setText(start);
    edit->setFocus();
    edit->end(false);
    // "typed" sends a key for each character and lets the filter judge them one at a time; the
    // other ways hand over the text in one piece.
    if (way == QLatin1String("typed")) {
        TypeKeys(*edit, arriving);
    } else {
        Arrive(edit, way, arriving);
    }
    QCOMPARE(edit->text(), result);
    QCOMPARE(counter->text(), count);
    // Beside the edit, on its row, inside the window.
    QCOMPARE(counter->y(), w.ui.Edit4->y() + 4);
    // The counter must lie to the right of the edit and end by 665, which is where the grid below
    // ends: its left edge at 8 plus its width of 657.
    QVERIFY(counter->x() > edit->geometry().right());
    QVERIFY(counter->geometry().right() <= 665);
    QVERIFY(counter->isVisible());

    // What the meter gets is what the edit shows, byte for byte.
    mmp::ParamBlock sent;
    // The sent bytes are turned back from the code page and compared with the shown text, so a
    // character that changed or vanished on the way to the record would be seen here.
    w.main.CollectParameters(sent);
    QCOMPARE(QString::fromStdString(mmp::AnsiToUtf8(mmp::InfoTextBytes(sent))), result);

    // A record's text is counted as it arrives.
    mmp::ParamBlock record = FiveActiveRanges();
    // The array's size includes its ending zero, and that zero is copied too: it ends the text
    // inside the longer field. "Velmor", a blank and one byte for ä make 8.
    const char text[] = "Velmor \xE4";
    std::memcpy(record.InfoText.data(), text, sizeof text);
    w.main.ShowParameters(record);
    QCOMPARE(counter->text(), QStringLiteral("8 of 49 bytes"));
}

void MainFormTest::ArrowKeysOnTheButtonsStayInTheirRow_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("to");
    // Most rows are pressed in the connected look and without modifiers, so those two come last
    // with defaults and are given only where a row differs.
    const auto row = [](const char* name, const char* from, Qt::Key key, const char* to,
                        bool connected = true, Qt::KeyboardModifiers modifiers = {}) {
        QTest::newRow(name) << QString::fromLatin1(from) << int(key) << int(modifiers) << connected
                            << QString::fromLatin1(to);
    };
    // The bottom row, left to right: Button1, Button2, Button3, Button6, Button4.
    row("right to the next button", "Button1", Qt::Key_Right, "Button2");
    row("left to the previous button", "Button3", Qt::Key_Left, "Button2");
    row("right goes by the places, not the tab order", "Button6", Qt::Key_Right, "Button4");
    row("left goes by the places, not the tab order", "Button4", Qt::Key_Left, "Button6");
    row("right stops at the end of the row", "Button4", Qt::Key_Right, "Button4");
    row("left stops at the start of the row", "Button1", Qt::Key_Left, "Button1");
    row("up stays", "Button2", Qt::Key_Up, "Button2");
    row("down stays", "Button2", Qt::Key_Down, "Button2");
    // Without a connection Button2, Button3 and Button6 are disabled, so Right from Button1 lands
    // on Button4, the next one that can take the focus.
    row("disabled buttons are passed over", "Button1", Qt::Key_Right, "Button4", false);
    // The row of the template buttons: Button7, Button8, Button5.
    row("right along the template buttons", "Button7", Qt::Key_Right, "Button8");
    row("right stops before the grid", "Button5", Qt::Key_Right, "Button5");
    row("left stops before the selector", "Button7", Qt::Key_Left, "Button7");
    // The check box stands alone between the edits.
    row("right stays on the check box", "CheckBox1", Qt::Key_Right, "CheckBox1");
    row("left stays on the check box", "CheckBox1", Qt::Key_Left, "CheckBox1");
    row("down stays on the check box", "CheckBox1", Qt::Key_Down, "CheckBox1");
    // Tab keeps the tab order.
    row("tab follows the tab order", "Button4", Qt::Key_Tab, "Button6");
    row("tab from the last button goes round", "Button6", Qt::Key_Tab, "Edit1");
    // Shift is sent along because that is how a keyboard produces Backtab.
    row("backtab follows the tab order", "CheckBox1", Qt::Key_Backtab, "Edit1", true,
        Qt::ShiftModifier);
}

// Arrow keys never carry the focus from a button into an edit, where the next digit would
// replace its selected text.
void MainFormTest::ArrowKeysOnTheButtonsStayInTheirRow()
{
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, connected);
    QFETCH(QString, to);
    Windows w;
    ShowConnected(w);
    // The connected look comes first in any case, since the helper also shows and activates the
    // window; the disconnected rows then switch back.
    if (!connected) {
        w.main.EnterDisconnectedView();
    }
    auto* start = w.main.findChild<QWidget*>(from);
    QVERIFY(start != nullptr);
    start->setFocus(Qt::TabFocusReason);
    // A control that is disabled or hidden would not take the focus, and the key would then test
    // something else; this check catches such a row.
    QCOMPARE(FocusName(), from);
    const QString serial = w.ui.Edit1->text();
    PressKey(w.main, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(FocusName(), to);
    // A digit is typed where the focus ended on a button or the check box, and the serial number
    // must not change. Rows that end in Edit1 are left out because the digit belongs there.
    if (to.startsWith(QLatin1String("Button")) || to.startsWith(QLatin1String("Check"))) {
        TypeKeys(w.main, QStringLiteral("7"));
        QCOMPARE(w.ui.Edit1->text(), serial);
    }
}

void MainFormTest::GridPaintsInactiveGreyAndInvalidRed_data()
{
    QTest::addColumn<int>("activeIndex");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("red");
    QTest::addColumn<bool>("na");
    // Index 4 in the selector stands for five active ranges, so the cell tested, entry 0, is
    // active; index -1 means no selection and makes it inactive.
    QTest::newRow("valid 1") << 4 << "1" << false << false;
    QTest::newRow("valid 180") << 4 << "180" << false << false;
    QTest::newRow("leading blank counts") << 4 << " 7" << false << false;
    QTest::newRow("empty is not red") << 4 << "" << false << false;
    QTest::newRow("0 is red") << 4 << "0" << true << false;
    // The rows stand on both sides of the range: 1 and 180 are valid, 0 and 181 are not. Blanks
    // count in front of a number but not behind it.
    QTest::newRow("181 is red") << 4 << "181" << true << false;
    QTest::newRow("12a is red") << 4 << "12a" << true << false;
    QTest::newRow("-5 is red") << 4 << "-5" << true << false;
    QTest::newRow("trailing blank is red") << 4 << "7 " << true << false;
    QTest::newRow("inactive shows N/A") << -1 << "7" << false << true;
    // A loaded template line of a megabyte: only its start can show, and it shows.
    QTest::newRow("megabyte of digits is red")
        << 4 << QString(1 << 20, QLatin1Char('7')) << true << false;
    // The text is 1048576 characters long with its number at the very end, so looking at the first
    // few characters is not enough to decide on the colour.
    QTest::newRow("megabyte of blanks before a number counts")
        << 4 << QString((1 << 20) - 2, QLatin1Char(' ')) + QStringLiteral("77") << false << false;
}

void MainFormTest::GridPaintsInactiveGreyAndInvalidRed()
{
    QFETCH(int, activeIndex);
    QFETCH(QString, text);
    QFETCH(bool, red);
    QFETCH(bool, na);
    Windows w;
    // The selector is set first and the text after it, without the connected look and without
    // showing the window: the colours depend on the count and the text alone.
    w.ui.ComboBox10->setCurrentIndex(activeIndex);
    w.ui.StringGrid1->setCellText({.column = 1, .row = 1}, text);
    // Pure red and the middle grey are looked for in the cell's picture, and the flag decides
    // whether some pixels or none are expected. An active cell must thus be free of the grey of
    // "N/A" as well.
    QCOMPARE(PixelsOf(*w.ui.StringGrid1, 1, 1, Qt::red) > 0, red);
    QCOMPARE(PixelsOf(*w.ui.StringGrid1, 1, 1, QColor(128, 128, 128)) > 0, na);
    if (na || text.isEmpty()) {
        return;
    }
    // Headings are painted in the fixed-cell colour.
    const QColor fixed = w.ui.StringGrid1->palette().color(QPalette::Button);
    // Column 0 of row 1 is a heading; its background comes from the palette's button colour and
    // not from the colour of the data cells.
    QVERIFY(PixelsOf(*w.ui.StringGrid1, 0, 1, fixed) > 0);
}

void MainFormTest::GridKeyFilterAndEditingSwitch()
{
    Windows w;
    w.main.show();
    w.main.EnterConnectedView();
    auto& grid = *w.ui.StringGrid1;
    // Item 2 means three ranges, so entries 0 to 2 are active. Column 5 of row 1 is entry 4 and
    // lies outside them.
    w.ui.ComboBox10->setCurrentIndex(2); // three active entries
    grid.setCellText({.column = 1, .row = 1}, QStringLiteral("12"));

    // Clicking an inactive cell switches editing off.
    grid.setCurrentCell({.column = 5, .row = 1});
    // The switch follows the current cell: moving onto an inactive one turns it off, and the digit
    // typed next must leave the cell empty.
    QVERIFY(!grid.editingEnabled());
    QTest::keyClicks(&grid, QStringLiteral("7"));
    QCOMPARE(grid.cellText({.column = 5, .row = 1}), QString());

    // A click on an active cell opens its editor.
    ClickCell(grid, 1, 1);
    QVERIFY(grid.editingEnabled());
    QVERIFY(grid.editorOpen());
    auto* editor = grid.findChild<QLineEdit*>();
    QVERIFY(editor != nullptr);
    // End drops the selection and puts the cursor behind the text. Without it the first digit
    // would replace the "12" instead of joining it.
    QTest::keyClick(editor, Qt::Key_End);
    // Of these five characters only the 3 gets through, which makes 12 into 123. Then 4 fits as
    // the fourth character and 5 is refused.
    QTest::keyClicks(editor, QStringLiteral("a -.3"));
    QCOMPARE(grid.cellText({.column = 1, .row = 1}), QStringLiteral("123"));
    QTest::keyClicks(editor, QStringLiteral("45"));
    QCOMPARE(grid.cellText({.column = 1, .row = 1}),
             QStringLiteral("1234")); // the fifth digit is refused
    QTest::keyClick(editor, Qt::Key_Backspace);
    QCOMPARE(grid.cellText({.column = 1, .row = 1}), QStringLiteral("123"));

    // Lowering the count leaves the switch as it was until the current cell moves: entry 2
    // turns inactive under it.
    ClickCell(grid, 3, 1);
    // Escape closes the editor on entry 2, so the selector can be used; the cell stays current.
    // The new count of one then leaves entry 2 outside the active ones.
    PressKey(grid, Qt::Key_Escape);
    QVERIFY(grid.editingEnabled());
    Choose(*w.ui.ComboBox10, 0);
    QVERIFY(grid.editingEnabled());
}

// The operator's way through the grid by keys: a spreadsheet's. Arrows move the current cell
// and open no editor; typing edits the current cell.
void MainFormTest::ArrowKeysMoveBetweenCellsAndTypingEditsTheCurrentOne()
{
    Windows w;
    ShowConnected(w);
    auto& grid = *w.ui.StringGrid1;
    ClickCell(grid, 1, 1);
    QVERIFY(grid.editorOpen());
    PressKey(grid, Qt::Key_Escape);
    QVERIFY(!grid.editorOpen());
    // Columns 2 to 4 of row 1 are active cells, so an editor could open on each; the check within
    // the loop makes sure the arrows only move.
    for (int column = 2; column <= 4; ++column) {
        PressKey(grid, Qt::Key_Right);
        QVERIFY(!grid.editorOpen());
        QCOMPARE(QPoint(grid.currentCell().column, grid.currentCell().row), QPoint(column, 1));
    }
    TypeKeys(grid, QStringLiteral("5"));
    QVERIFY(grid.editorOpen());
    QCOMPARE(grid.cellText({.column = 4, .row = 1}),
             QStringLiteral("5")); // typing replaces the cell's text
    // The cells passed on the way are read too, since a digit sent to the wrong cell would show
    // there and not in the one that was typed in.
    QCOMPARE(grid.cellText({.column = 2, .row = 1}), QStringLiteral("2"));
    QCOMPARE(grid.cellText({.column = 3, .row = 1}), QStringLiteral("3"));
    PressKey(grid, Qt::Key_Return);
    QTRY_VERIFY(!grid.editorOpen()); // the editor goes once it has taken the key
    QCOMPARE(grid.cellText({.column = 4, .row = 1}), QStringLiteral("5"));
    QCOMPARE(QPoint(grid.currentCell().column, grid.currentCell().row), QPoint(4, 1));

    // Down, Left and Up move too, onto inactive cells as well, and open nothing.
    const QStringList before = CellTexts(grid);
    // The path leads from column 4 of row 1 down to entry 23 and left to entry 22, both inactive
    // with five ranges, then up to the active entry 2. Neither kind of cell may open an editor.
    for (const auto& [key, cell] :
         {std::pair{Qt::Key_Down, QPoint(4, 2)}, std::pair{Qt::Key_Left, QPoint(3, 2)},
          std::pair{Qt::Key_Up, QPoint(3, 1)}}) {
        PressKey(grid, key);
        QVERIFY(!grid.editorOpen());
        QCOMPARE(QPoint(grid.currentCell().column, grid.currentCell().row), cell);
    }
    QCOMPARE(CellTexts(grid), before);
    // The focus has to be on the grid itself, given back by the closed editor, or the next arrow
    // key would go elsewhere.
    QVERIFY(grid.hasFocus());
}

void MainFormTest::GridEditorKeys_data()
{
    QTest::addColumn<QString>("opening"); // "click", "F2" or "typing"
    QTest::addColumn<int>("key");         // pressed in the open editor after typing "9"
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");   // of the cell edited, entry 22, "23" before
    QTest::addColumn<QPoint>("current"); // column, row afterwards
    const auto row = [](const char* name, const char* opening, Qt::Key key, const char* text,
                        QPoint current, Qt::KeyboardModifiers modifiers = {}) {
        QTest::newRow(name) << QString::fromLatin1(opening) << int(key) << int(modifiers)
                            << QString::fromLatin1(text) << current;
    };
    // Column 3 of row 2 is entry 20 + 2 = 22, which holds 23. Enter and Escape stay on this cell.
    const QPoint same(3, 2);
    row("enter keeps what was typed", "typing", Qt::Key_Return, "9", same);
    row("keypad enter keeps what was typed", "click", Qt::Key_Enter, "9", same);
    row("escape puts the text back", "typing", Qt::Key_Escape, "23", same);
    row("escape after a click puts the text back", "click", Qt::Key_Escape, "23", same);
    // F2 opens the editor with the cursor behind the text, so 9 makes 239. Typing or clicking
    // first makes the 9 replace the old text.
    row("F2 keeps the text and typing adds to it", "F2", Qt::Key_Return, "239", same);
    row("down keeps it and moves down", "typing", Qt::Key_Down, "9", QPoint(3, 3));
    row("up keeps it and moves up", "typing", Qt::Key_Up, "9", QPoint(3, 1));
    row("tab keeps it and moves right", "typing", Qt::Key_Tab, "9", QPoint(4, 2));
    row("backtab keeps it and moves left", "typing", Qt::Key_Backtab, "9", QPoint(2, 2),
        Qt::ShiftModifier);
}

// In the open editor, Enter commits, Escape cancels, and Up, Down and Tab commit and move
// without opening an editor on the next cell.
void MainFormTest::GridEditorKeys()
{
    QFETCH(QString, opening);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QPoint, current);
    Windows w;
    mmp::ParamBlock record = FiveActiveRanges();
    // Sixty ranges make rows 1 to 3 active. The cells above and below the edited one can then be
    // edited too, so an editor that opened after the move would be caught.
    record.ActiveRangeCount = 60; // three rows
    ShowConnected(w, record);
    auto& grid = *w.ui.StringGrid1;
    grid.setFocus();
    // For "typing" nothing is done beyond making the cell current: the 9 sent below has to open
    // the editor by itself.
    if (opening == QLatin1String("click")) {
        ClickCell(grid, 3, 2);
    } else {
        grid.setCurrentCell({.column = 3, .row = 2});
        QVERIFY(!grid.editorOpen());
        if (opening == QLatin1String("F2")) {
            PressKey(grid, Qt::Key_F2);
        }
    }
    TypeKeys(grid, QStringLiteral("9"));
    QVERIFY(grid.editorOpen());
    PressKey(grid, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
    // The editor goes through the event loop after the key, hence the wait; the text, the current
    // cell and the focus are settled only then.
    QTRY_VERIFY(!grid.editorOpen());
    QCOMPARE(grid.cellText({.column = 3, .row = 2}), text);
    QCOMPARE(QPoint(grid.currentCell().column, grid.currentCell().row), current);
    QVERIFY(grid.hasFocus());
    // The expected text is worked out from the cell's position: row 3, column 3 is entry 42 and
    // holds 43. A key passed on to the new cell would have changed it.
    if (current != QPoint(3, 2)) { // the cell moved to is as it was
        QCOMPARE(grid.cellText({.column = current.x(), .row = current.y()}),
                 QString::number(mmp::EntryOfCell({current.x(), current.y()}) + 1));
    }
}

// The cell the keys act on is seen: framed in the highlight colour while the grid has the
// focus.
void MainFormTest::GridDrawsTheCurrentCell()
{
    Windows w;
    ShowConnected(w);
    auto& grid = *w.ui.StringGrid1;
    // The colour is taken from the active group of the palette because the window is active and
    // the grid has the focus; other groups may have another highlight.
    const QColor highlight = grid.palette().color(QPalette::Active, QPalette::Highlight);
    const auto highlighted = [&](int column, int row) {
        // The whole viewport is painted and only the cell's own rectangle is searched, edges
        // included. A frame that spilled over into a neighbour would be counted there.
        const QImage image = grid.viewport()->grab().toImage();
        const QRect cell = grid.visualRect(grid.model()->index(row, column));
        int count = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                count += QColor(image.pixel(x, y)) == highlight ? 1 : 0;
            }
        }
        return count;
    };
    grid.setFocus();
    // Down and Right lead to column 2 of row 2, so the grid starts at its first data cell. The
    // cells checked for no highlight are that starting cell and the right-hand neighbour.
    PressKey(grid, Qt::Key_Down);
    PressKey(grid, Qt::Key_Right);
    QCOMPARE(QPoint(grid.currentCell().column, grid.currentCell().row), QPoint(2, 2)); // inactive
    QVERIFY(highlighted(2, 2) > 0);
    QCOMPARE(highlighted(1, 1), 0);
    QCOMPARE(highlighted(3, 2), 0);
    PressKey(grid, Qt::Key_Up);
    QVERIFY(highlighted(2, 1) > 0);
    QCOMPARE(highlighted(2, 2), 0);
}

void MainFormTest::DigitsTypedOnAnInactiveCellChangeNoCell()
{
    Windows w;
    ShowConnected(w);
    auto& grid = *w.ui.StringGrid1;
    const QStringList before = CellTexts(grid);
    // Column "2" of row "40": entry 42, inactive with five ranges. Entry 2 above it holds "3".
    ClickCell(grid, 3, 3);
    // The inactive cell does become current; only the editing is held back. That is what makes the
    // digits that follow a real test.
    QCOMPARE(grid.currentCell().row, 3);
    QCOMPARE(grid.currentCell().column, 3);
    QVERIFY(!grid.editingEnabled());
    TypeKeys(grid, QStringLiteral("39"));
    QVERIFY(!grid.editorOpen());
    QCOMPARE(grid.currentCell().row, 3);
    QCOMPARE(grid.currentCell().column, 3);
    QCOMPARE(CellTexts(grid), before);
    mmp::ParamBlock sent = FiveActiveRanges();
    // The record is read as well as the cells: entry 2, in the same column two rows up, must still
    // be sent as 3.
    w.main.CollectParameters(sent);
    QCOMPARE(static_cast<int>(sent.RangeMap[2]), 3);

    // With fewer ranges the cell that was current turns inactive: it opens no editor either.
    ClickCell(grid, 2, 1);
    QVERIFY(grid.editorOpen());
    PressKey(grid, Qt::Key_Escape);
    // As GridKeyFilterAndEditingSwitch() shows, the switch stays on while the current cell does
    // not move. Whether an editor may open must therefore be decided from the count at the moment
    // of typing, not from the switch alone.
    Choose(*w.ui.ComboBox10, 0);
    grid.setFocus(Qt::TabFocusReason); // back to the grid, its current cell unmoved
    TypeKeys(grid, QStringLiteral("7"));
    QVERIFY(!grid.editorOpen());
    QCOMPARE(CellTexts(grid), before);
}

void MainFormTest::HeadingsNeverBecomeCurrent_data()
{
    // Actions by click or by program use the cell column and leave the key at 0; actions by key
    // use the key and leave the cell unused.
    QTest::addColumn<QPoint>("start");   // column, row
    QTest::addColumn<QString>("action"); // "click", "set" or "key"
    QTest::addColumn<QPoint>("cell");    // the cell clicked or set
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QPoint>("current"); // where the current cell is afterwards
    const QPoint none;
    QTest::newRow("click on a column heading")
        << QPoint(4, 2) << "click" << QPoint(6, 0) << 0 << 0 << QPoint(4, 2);
    QTest::newRow("click on a row heading")
        << QPoint(4, 2) << "click" << QPoint(0, 5) << 0 << 0 << QPoint(4, 2);
    QTest::newRow("click on the corner")
        << QPoint(4, 2) << "click" << QPoint(0, 0) << 0 << 0 << QPoint(4, 2);
    QTest::newRow("program sets a heading")
        << QPoint(4, 2) << "set" << QPoint(0, 2) << 0 << 0 << QPoint(4, 2);
    QTest::newRow("program sets the top row")
        << QPoint(4, 2) << "set" << QPoint(4, 0) << 0 << 0 << QPoint(4, 2);
    QTest::newRow("up from the first row")
        << QPoint(4, 1) << "key" << none << int(Qt::Key_Up) << 0 << QPoint(4, 1);
    QTest::newRow("left from the first column")
        << QPoint(1, 3) << "key" << none << int(Qt::Key_Left) << 0 << QPoint(1, 3);
    // Home would go to column 0 in a plain table. Here the headings are real cells of the grid, so
    // it must stop at column 1, and with Control at column 1 of row 1.
    QTest::newRow("home") << QPoint(7, 3) << "key" << none << int(Qt::Key_Home) << 0
                          << QPoint(1, 3);
    QTest::newRow("control home") << QPoint(7, 3) << "key" << none << int(Qt::Key_Home)
                                  << int(Qt::ControlModifier) << QPoint(1, 1);
    QTest::newRow("page up") << QPoint(7, 5) << "key" << none << int(Qt::Key_PageUp) << 0
                             << QPoint(7, 1);
    QTest::newRow("right still moves")
        << QPoint(7, 5) << "key" << none << int(Qt::Key_Right) << 0 << QPoint(8, 5);
    QTest::newRow("down still moves")
        << QPoint(7, 5) << "key" << none << int(Qt::Key_Down) << 0 << QPoint(7, 6);
}

void MainFormTest::HeadingsNeverBecomeCurrent()
{
    QFETCH(QPoint, start);
    QFETCH(QString, action);
    QFETCH(QPoint, cell);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QPoint, current);
    Windows w;
    ShowConnected(w);
    auto& grid = *w.ui.StringGrid1;
    // Taken before any move, so that the comparison at the end covers the clicks, the calls and
    // the keys together.
    const QStringList before = CellTexts(grid);
    grid.setFocus();
    grid.setCurrentCell({.column = start.x(), .row = start.y()});
    PressKey(grid, Qt::Key_Escape); // the editor an active cell opened
    if (action == QLatin1String("click")) {
        ClickCell(grid, cell.x(), cell.y());
    } else if (action == QLatin1String("set")) {
        grid.setCurrentCell({.column = cell.x(), .row = cell.y()});
    } else {
        PressKey(grid, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
    }
    QCOMPARE(QPoint(grid.currentCell().column, grid.currentCell().row), current);
    TypeKeys(grid, QStringLiteral("5"));
    // The digit typed last may change the cell that is current, if it is active, but no heading.
    // The top row is the first 21 texts, and the first text of each further row is its heading.
    QCOMPARE(CellTexts(grid).mid(0, 21), before.mid(0, 21)); // the headings
    for (int row = 1; row < grid.rowCount(); ++row) {
        QCOMPARE(grid.cellText({.column = 0, .row = row}), before.at(row * 21));
    }
}

void MainFormTest::ResetAndCheckStopAtFirstBadCell()
{
    Windows w;
    w.main.show();
    w.main.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.main));
    w.main.EnterConnectedView();
    auto& ui = w.ui;
    // No active entry: Reset changes nothing and the check passes at once.
    ui.ComboBox10->setCurrentIndex(-1);
    // The text is plainly no number, yet without an active entry neither Reset nor the check may
    // look at it.
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("x"));
    QTest::mouseClick(ui.Button5, Qt::LeftButton);
    QCOMPARE(ui.StringGrid1->cellText({.column = 1, .row = 1}), QStringLiteral("x"));
    QCOMPARE(SendParameters(ui), QString());

    // All 180: Reset, clicked as the operator clicks it, writes 1..180 and the check passes.
    ui.ComboBox10->setCurrentIndex(179);
    ui.Button5->click();
    // Reset writes the entry's number plus 1. Column 20 of row 9 is entry 179 and gets 180; column
    // 1 of row 2 is entry 20 and gets 21.
    QCOMPARE(ui.StringGrid1->cellText({.column = 20, .row = 9}), QStringLiteral("180"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 1, .row = 2}), QStringLiteral("21"));
    QCOMPARE(SendParameters(ui), QString());

    // 30 active: an inactive bad cell is not looked at; the first bad active one stops it.
    ui.ComboBox10->setCurrentIndex(29);
    // Item 29 makes entries 0 to 29 active. Three cells are spoiled, not in the order of their
    // entries, and the message must name 24: lower than 27, and active where 34 is not.
    ui.StringGrid1->setCellText({.column = 15, .row = 2}, QStringLiteral("0"));  // k = 34, inactive
    ui.StringGrid1->setCellText({.column = 5, .row = 2}, QString());             // k = 24, empty
    ui.StringGrid1->setCellText({.column = 8, .row = 2}, QStringLiteral("181")); // k = 27, later
    // The current cell is moved away first, so that finding it at the bad cell afterwards proves
    // that the check put it there.
    ui.StringGrid1->setCurrentCell({.column = 1, .row = 1});
    const QString stopped = SendParameters(ui);
    QVERIFY2(stopped.startsWith(QStringLiteral("Not sent: range entry 24 is empty; active entries "
                                               "must be 1 to 180")),
             qPrintable(stopped));
    QCOMPARE(ui.StringGrid1->currentCell().row, 2);
    QCOMPARE(ui.StringGrid1->currentCell().column, 5);
    QVERIFY(ui.StringGrid1->editingEnabled());
    // The operator types the number straight into the bad cell.
    QVERIFY(ui.StringGrid1->editorOpen());
    QCOMPARE(QApplication::focusWidget()->parentWidget(), ui.StringGrid1->viewport());
    // So too when the bad cell was current already, its editor closed.
    PressKey(*ui.StringGrid1, Qt::Key_Escape);
    // The cell is already current here, so making it current again changes nothing and would not
    // open an editor by itself; the check has to open it.
    QVERIFY(!ui.StringGrid1->editorOpen());
    QVERIFY(SendParameters(ui).startsWith(QStringLiteral("Not sent: range entry 24")));
    QVERIFY(ui.StringGrid1->editorOpen());
    PressKey(*ui.StringGrid1, Qt::Key_Escape);

    // Reset keeps inactive cells as they are.
    QTest::mouseClick(ui.Button5, Qt::LeftButton);
    // Reset has mended entries 24 and 27, which are active, and left entry 34 alone. The check
    // passes again because that one is not read.
    QCOMPARE(ui.StringGrid1->cellText({.column = 15, .row = 2}), QStringLiteral("0"));
    QCOMPARE(SendParameters(ui), QString());

    // "Send parameters" with a bad cell sends nothing (there is no worker to reach) and
    // leaves the window connected.
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("-5"));
    // An empty cell and one with a wrong text get different messages; here entry 0 "holds"
    // something where entry 24 was "empty".
    QVERIFY(SendParameters(ui).startsWith(QStringLiteral("Not sent: range entry 0 holds")));
    QCOMPARE(ui.Button1->property("Tag").toInt(), 1);
}

void MainFormTest::TemplateSaveAndLoad()
{
    QTemporaryDir dir;
    Windows w;
    w.main.show();
    w.main.EnterConnectedView();
    auto& ui = w.ui;
    ui.ComboBox10->setCurrentIndex(4);
    // Reset gives the five active cells the texts 1 to 5, so the file has known contents to
    // compare after loading.
    QTest::mouseClick(ui.Button5, Qt::LeftButton);
    ui.StringGrid1->setCellText({.column = 7, .row = 9},
                                QStringLiteral("x1")); // inactive texts are kept too
    // Row headings are saved with the template as well; the changed one must come back as "A" and
    // not as the usual "20".
    ui.StringGrid1->setCellText({.column = 0, .row = 2}, QStringLiteral("A"));

    QString title;
    // The name is given without an ending, and the file is expected with .DLX added. The answer
    // must be arranged before the click, since the dialog blocks until it is closed.
    AnswerNextFileDialog(dir.filePath(QStringLiteral("ranges")), &title);
    QTest::mouseClick(ui.Button7, Qt::LeftButton);
    QCOMPARE(title, QStringLiteral("Save range maping template"));
    const QString saved = dir.filePath(QStringLiteral("ranges.DLX"));
    QVERIFY(QFile::exists(saved));

    // Change everything, then load it back.
    ui.ComboBox10->setCurrentIndex(100);
    // The four values checked after loading are all changed first, so that none of them can pass
    // merely because it was left over from before the save.
    ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("99"));
    ui.StringGrid1->setCellText({.column = 7, .row = 9}, QString());
    ui.StringGrid1->setCellText({.column = 0, .row = 2}, QStringLiteral("20"));
    AnswerNextFileDialog(saved, &title);
    QTest::mouseClick(ui.Button8, Qt::LeftButton);
    QCOMPARE(title, QStringLiteral("Load range maping template"));
    QCOMPARE(ui.ComboBox10->currentIndex(), 4);
    QCOMPARE(ui.StringGrid1->cellText({.column = 1, .row = 1}), QStringLiteral("1"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 7, .row = 9}), QStringLiteral("x1"));
    QCOMPARE(ui.StringGrid1->cellText({.column = 0, .row = 2}), QStringLiteral("A"));

    // An index outside 0..179 leaves the selector without a selection.
    mmp::RangeTemplate outside = mmp::LoadRangeTemplate(saved.toStdString());
    // The file is read and written with the template functions directly, because the window's
    // selector could not produce an index of 200. The lower-case ending shows that such a file can
    // be loaded too.
    outside.selectedIndex = 200;
    const QString lower = dir.filePath(QStringLiteral("lower.dlx"));
    mmp::SaveRangeTemplate(lower.toStdString(), outside);
    AnswerNextFileDialog(lower);
    QTest::mouseClick(ui.Button8, Qt::LeftButton);
    QCOMPARE(ui.ComboBox10->currentIndex(), -1);

    // A cancelled dialog does nothing.
    AnswerNextFileDialog(QString());
    // An empty answer stands for a cancelled dialog. The selector has to stay as the earlier load
    // left it, without a selection.
    QTest::mouseClick(ui.Button8, Qt::LeftButton);
    QCOMPARE(ui.ComboBox10->currentIndex(), -1);
}

void MainFormTest::TemplateWithBadFirstLineChangesNothing_data()
{
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<QString>("message"); // the conversion error's whole text
    QTest::addColumn<bool>("cut");        // shown with its middle cut out
    const auto message = [](const QString& line) {
        return "''" + line + "'' is not a valid integer value";
    };
    // The blank behind the 4 is enough to make the line invalid, so the number is not read
    // leniently. The message quotes the line with its blank.
    QTest::newRow("trailing blank") << QByteArray("4 ") << message(QStringLiteral("4 ")) << false;
    // The length is given because a zero byte would otherwise end the array after the 4. In the
    // message the byte is written out as a backslash and a 0.
    QTest::newRow("a zero byte shows as \\0, not as the end")
        << QByteArray("4\0x", 3) << message(QStringLiteral("4\\0x")) << false;
    const QByteArray longLine(700, 'x');
    QTest::newRow("a long line shows whole")
        << longLine << message(QString::fromLatin1(longLine)) << false;
    // A line of a megabyte would hold the window for seconds in the box.
    const QByteArray absurd = QByteArray(1 << 20, '7') + 'x';
    // The line is 1048576 sevens followed by an x, and the x alone makes it invalid; the part kept
    // from the end has to show it.
    QTest::newRow("an absurd line is cut in the middle")
        << absurd << message(QString::fromLatin1(absurd)) << true;
}

void MainFormTest::TemplateWithBadFirstLineChangesNothing()
{
    QFETCH(QByteArray, firstLine);
    QFETCH(QString, message);
    QFETCH(bool, cut);
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("bad.dlx"));
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the window reads it. The mark at the start of the file must not turn up in
    // the quoted line.
    std::ofstream(bad.toStdString(), std::ios::binary)
        << "\xEF\xBB\xBF" << firstLine.toStdString() << "\r\n1\r\n";
    Windows w;
    w.main.show();
    w.main.EnterConnectedView();
    // Ten ranges and the 77 are marks: a load that changed the window before finding the first
    // line invalid would overwrite them.
    w.ui.ComboBox10->setCurrentIndex(9);
    w.ui.StringGrid1->setCellText({.column = 1, .row = 1}, QStringLiteral("77"));
    SeenBox seen;
    // One click opens first the file dialog and then the box, so both answers are arranged
    // beforehand.
    AnswerNextFileDialog(bad);
    AnswerNextBox(seen);
    w.ui.Button8->click(); // through the handler's guard, as the operator's click goes
    QVERIFY(seen.seen);
    if (!cut) {
        QCOMPARE(seen.text, message);
    } else {
        // Its start and its end, which says what is wrong, stay.
        QVERIFY(seen.text.size() <= 1024);
        // The character U+2026 marks the place of the cut. What stands before it must be the
        // beginning of the full message and what stands after it the end, with more than 100
        // characters kept in front.
        const qsizetype gap = seen.text.indexOf(QChar(0x2026));
        QVERIFY(gap > 100);
        QVERIFY(message.startsWith(seen.text.left(gap)));
        QVERIFY(seen.text.endsWith(QStringLiteral("7x'' is not a valid integer value")));
        QVERIFY(message.endsWith(seen.text.mid(gap + 1)));
    }
    // The details name the file by its full path, the line and the rule it broke, and are the same
    // whether or not the message itself was cut.
    QCOMPARE(seen.details, QStringLiteral("File: %1\nLine: 1\nRule: the first line is the number "
                                          "of active ranges less one, a whole number from 0 to "
                                          "179")
                               .arg(bad));
    QCOMPARE(w.ui.ComboBox10->currentIndex(), 9);
    QCOMPARE(w.ui.StringGrid1->cellText({.column = 1, .row = 1}), QStringLiteral("77"));
}

void MainFormTest::TemplateWithALineBreakInACellIsNotSaved()
{
    QTemporaryDir dir;
    Windows w;
    ShowConnected(w);
    // Column 3 of row 3 is entry 40 + 2 = 42, the number the message gives. The entry is inactive
    // with five ranges, but since inactive texts are saved too it still counts.
    w.ui.StringGrid1->setCellText({.column = 3, .row = 3},
                                  QStringLiteral("12\n34")); // no key brings one in
    SeenBox seen;
    AnswerNextFileDialog(dir.filePath(QStringLiteral("ranges")));
    AnswerNextBox(seen);
    w.ui.Button7->click();
    QVERIFY(seen.seen);
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.text, QStringLiteral("Cannot save the template: the text of range entry 42 holds "
                                       "a line break, and the file would not load back as "
                                       "written."));
    // The save must be refused before a file is made; a partly written one would fail here.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("ranges.DLX"))));
}

void MainFormTest::InvalidDataFileIsRefused()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("five.HEX"));
    // Five lines are one too few, as the number must be 4 n + 2: 6 for n = 1, then 10 and 14. The
    // stream is closed at the end of the statement, before the window reads the file.
    std::ofstream(file.toStdString(), std::ios::binary) << ":00\r\n:01\r\n:02\r\n:03\r\n:04\r\n";
    Windows w;
    w.main.show();
    w.main.EnterConnectedView();
    QString title;
    SeenBox seen;
    AnswerNextFileDialog(file, &title);
    AnswerNextBox(seen);
    w.ui.Button3->click();
    QCOMPARE(title, QStringLiteral("Open INHEX32 file"));
    QVERIFY(seen.seen);
    QCOMPARE(seen.title, QStringLiteral("Error"));
    QCOMPARE(seen.text, QStringLiteral("Invalid INHX32 file"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    // The verdict's reason is in the details, and on the status line.
    QCOMPARE(seen.details, QStringLiteral("File: %1\nRule: 5 lines, but a data file has 4 n + 2 "
                                          "lines: 6, 10, 14, ...")
                               .arg(file));
    // The status line names the file without its folder, while the details of the box give the
    // whole path.
    QVERIFY(w.ui.StatusResult->toolTip().startsWith(
        QStringLiteral("Data file refused: five.HEX: 5 lines, but a data file")));

    // A bad line is named.
    std::ofstream(file.toStdString(), std::ios::binary)
        << ":00\r\n:01\r\n:02\r\n:0G\r\n:04\r\n:05\r\n";
    // The file now has six lines, so the count is right and the check reaches the lines
    // themselves; the fourth fails because G is no hexadecimal digit. The same record of the box
    // is used again, and the details it must hold differ from the first ones.
    AnswerNextFileDialog(file);
    AnswerNextBox(seen);
    w.ui.Button3->click();
    QCOMPARE(seen.details, QStringLiteral("File: %1\nLine: 4\nRule: a line must be ':' followed "
                                          "by hexadecimal digits")
                               .arg(file));
}

// The macro makes the QApplication that the widgets need and runs the test class. The moc output
// is included after it because the classes with Q_OBJECT are declared in a source file and not in
// a header.
QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
