#pragma once
// The main window: the operator's handlers and the worker's notifications, each a thin entry
// point into the part that does the work.
//
//   operator --handlers--> MainForm --Request*()--> BT (worker thread) --> meter
//   BT --BTNotifications (blocking queued onto this thread)--> MainForm --verbs--> small windows:
//       SearchPrompt, ProgressWindow, WaitWindow
//   stack --AskPin (its own thread, waits)--> QtPinQuestion --> PIN dialog in front of WaitWindow
//   MainForm --show/collect--> ParameterEditor (edits, check box, dates)
//                              RangeGrid (ComboBox10 and StringGrid1: range map, check, template)
//   BT --ReportResult--> MainForm --> StatusLine (the meter, the result in words)
//                                 --> UnsentEdits (what the meter holds: marks on the controls,
//                                     the question before the link ends, the offer after a loss)
//   handlers, notifications --> FailureBoxes (what failed and what to do), FileDialogs
//   MainFormControls: the layout's controls in the window's fonts, with the brand strip's look
//
// The window keeps no state of the link beyond its two looks and Button1's "Tag"; the
// controls themselves are the editor's and the grid's state, and what the meter has not got of
// them is UnsentEdits'. Every handler the toolkit calls runs through Application::runHandler,
// the one place where an escaping error is shown.

// Qt's headers come first, with the small windows: moc cannot read the standard library's
// <compare>, which the worker's header reaches, unless Qt's headers set it up before.
#include "progresswindow.h"
#include "searchprompt.h"
#include "waitwindow.h"
// The parts of this window, and the worker.
#include "failureboxes.h"
#include "filedialogs.h"
#include "inputbarrier.h"
#include "link/bt.h"
#include "mainformcontrols.h"
#include "parametereditor.h"
#include "qtmainthread.h"
#include "qtpinquestion.h"
#include "rangegrid.h"
#include "unsentedits.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QWidget>
#include <memory>
#include <optional>

class MainForm : public QWidget, public mmp::BTNotifications
{
    Q_OBJECT
public:
    // The small windows are the application's; the main window shows and hides them through
    // their verbs, so they are made first and outlive it. FormCreate runs here; with a stack,
    // the worker is created and resumed.
    MainForm(mmp::BluetoothStack* stack, SearchPrompt& searchPrompt, ProgressWindow& progress,
             WaitWindow& wait, mmp::BTTimings timings = {});
    ~MainForm() override;

    mmp::BT* worker() const { return m_bt.get(); }

    // Notifications of the worker.
    void ShowSearching() override;
    void HideSearching() override;
    void ReportDiscoveryRefused() override;
    void ReportNoRadio() override;
    void ShowConnecting() override;
    void HideConnecting() override;
    void EnterConnectedView() override;
    void EnterDisconnectedView() override;
    void ReportLinkLost() override;
    void ReportConnectFailed(mmp::ConnectFailure reason) override;
    void ReportNamelessDevices(std::size_t count) override;
    void ShowParameters(mmp::ParamBlock& record) override;
    void CollectParameters(mmp::ParamBlock& record) override;
    void BeginUploadProgress(std::size_t recordCount) override;
    void StepUploadProgress() override;
    void EndUploadProgress() override;
    void LampIdle() override;
    void LampBusy() override;
    void LampOff() override;
    void ReportResult(const mmp::LinkResult& result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // The operator's handlers, named after their control and event. connectSignals wires each
    // to its control, through handle(); nothing else calls them.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Label11Click();
    void Label12Click();
    // The one change handler of all nine date selectors, ComboBox1 to ComboBox9, whichever of
    // them it is named after: a year or month picked in selector adjusts the day list of the
    // date that selector belongs to.
    void ComboBox4Change(QComboBox* selector);
    void ComboBox10Click();
    // Leaving either number edit, Edit1 or Edit3.
    void Edit1Exit(QLineEdit* edit);
    // The key filters: text is what the character would join (typed, pasted, dropped or
    // committed by an input method, each character passes here); setting key to 0 swallows it.
    // Edit1KeyPress serves Edit1 and Edit3.
    void Edit1KeyPress(const QString& text, QChar& key);
    void StringGrid1DrawCell(QPainter& painter, int column, int row, const QRect& rect);
    void StringGrid1KeyPress(const QString& text, QChar& key);
    void StringGrid1Click();

private:
    void FormCreate(mmp::BluetoothStack* stack, mmp::BTTimings timings);
    // The grid's check before sending; false when a cell stops it.
    bool CheckRangeGrid();
    void FormClose();
    void connectSignals();
    void setLook(bool connected);
    void searchCancelled();

    // After a read of the meter whose link was lost with edits unsent: they may come back.
    void offerUnsentEdits();
    // Asks before the link ends with edits unsent; false when the operator cancelled or the
    // edits are on their way first (then the link ends once the meter has them).
    bool mayEndLink(UnsentEdits::AfterWrite then);
    // The grid's check, then the write; says why when the check stops it.
    bool sendParameters();
    // Runs handler as the operator's event does: through the exception box.
    void handle(void (MainForm::*handler)());

    // The service history (mainform_history.cpp; mainform_nohistory.cpp where a build has
    // none): every result kept, and "History…" (Ctrl+H) with its window.
    struct History;
    struct HistoryDeleter
    {
        void operator()(History* history) const;
    };
    void setUpHistory();
    void keepResult(const mmp::LinkResult& result);
    void keepUploadStart(const QString& path);
    // The upload under way: started with this many records, or one more record taken.
    void keepUploadProgress(std::optional<std::size_t> started);
    void historyEditorAvailable(bool available);

    // Set up before any member that holds them.
    const MainFormControls m_ui;
    SearchPrompt& m_searchPrompt;
    ProgressWindow& m_progress;
    WaitWindow& m_wait;
    ParameterEditor m_editor;
    RangeGrid m_rangeGrid;
    UnsentEdits m_unsentEdits;
    FailureBoxes m_boxes;
    FileDialogs m_fileDialogs;
    InputBarrier m_inputBarrier; // raised as the window closes
    QtMainThread m_mainThread;
    // Asked by the stack while the worker opens a link: made before the worker, gone after it.
    QtPinQuestion m_pinQuestion;
    // Takes the worker's results until the worker is gone.
    std::unique_ptr<History, HistoryDeleter> m_history;
    mmp::BluetoothStack* m_stack = nullptr;
    std::unique_ptr<mmp::BT> m_bt;
    bool m_closing = false;
    // Devices without a name that the search being hidden saw: said once the prompt is gone.
    std::size_t m_nameless = 0;
};

// The window's form name, as its layout and object name give it.
using TForm4 = MainForm;
