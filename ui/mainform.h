#pragma once
// The main window: the operator's handlers and the worker's notifications, each a thin entry
// point into the part that does the work.
//
//   operator --handlers--> TForm4 --Request*()--> BT (worker thread) --> meter
//   BT --BTNotifications (blocking queued onto this thread)--> TForm4 --verbs--> TForm5/7/8
//   stack --AskPin (its own thread, waits)--> QtPinQuestion --> PIN dialog in front of TForm8
//   TForm4 --show/collect--> ParameterEditor (edits, check box, dates)
//                            RangeGrid (ComboBox10 and StringGrid1: range map, check, template)
//   BT --ReportResult--> TForm4 --> status line; what the meter holds --> marks on the controls
//
// The window keeps no state of the link beyond its two looks and Button1's "Tag"; the
// controls themselves are the editor's and the grid's state. Beside them it keeps what the
// meter holds (for the marks), the controls as they were when the meter last held them (for
// the question about unsent edits), and edits a lost link left unsent (to offer them back). Every
// handler the toolkit calls runs through Application::runHandler, the one place where an escaping
// error is shown.

#include "estconn.h"
#include "infoform.h"
#include "link/bt.h"
#include "parametereditor.h"
#include "progress.h"
#include "qtmainthread.h"
#include "qtpinquestion.h"
#include "rangegrid.h"
#include "ui_mainform.h"

#include <QWidget>
#include <memory>
#include <optional>

class QComboBox;
class QLineEdit;

class TForm4 : public QWidget, public mmp::BTNotifications
{
    Q_OBJECT
public:
    // The small windows are the application's; the main window shows and hides them through
    // their verbs, so they are made first and outlive it. FormCreate runs here; with a stack,
    // the worker is created and resumed.
    TForm4(mmp::BluetoothStack* stack, TForm5& searchPrompt, TForm7& progress, TForm8& wait,
           mmp::BTTimings timings = {});
    ~TForm4() override;

    mmp::BT* worker() const { return m_bt.get(); }

    // The handlers, public so that tests can drive them as the operator's clicks do.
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
    void ComboBox4Change(QComboBox* selector);
    void ComboBox10Click();
    void Edit1Exit(QLineEdit* edit);
    // The key filters: text is what the character would join (typed, pasted, dropped or
    // committed by an input method, each character passes here); setting key to 0 swallows it.
    void Edit1KeyPress(const QString& text, QChar& key);
    void StringGrid1DrawCell(QPainter& painter, int column, int row, const QRect& rect);
    void StringGrid1KeyPress(const QString& text, QChar& key);
    void StringGrid1Click();
    bool CheckRangeGrid();

    // Notifications of the worker.
    void ShowSearching() override;
    void HideSearching() override;
    void ReportNoRadio() override;
    void ShowConnecting() override;
    void HideConnecting() override;
    void EnterConnectedView() override;
    void EnterDisconnectedView() override;
    void ReportLinkLost() override;
    void ReportConnectFailed(mmp::ConnectFailure reason) override;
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

private:
    // The generated controls, set up before any member that holds them.
    struct Form : Ui::TForm4
    {
        explicit Form(QWidget* window);
    };

    // Everything the operator can change, as the controls hold it.
    struct EditState
    {
        ParameterEditor::State editor;
        mmp::RangeTemplate grid;

        bool operator==(const EditState& other) const
        {
            return editor == other.editor && grid.selectedIndex == other.grid.selectedIndex &&
                   grid.cells == other.grid.cells;
        }
    };

    // What waits for the meter's acknowledgement of a record sent on the operator's answer.
    enum class AfterWrite
    {
        Nothing,
        Disconnect,
        Exit,
    };

    enum class FileDialog // the order of chooseFile's table
    {
        OpenData,
        OpenTemplate,
        SaveTemplate,
    };

    void FormCreate(mmp::BluetoothStack* stack, mmp::BTTimings timings);
    void FormClose();
    // What the layout file cannot state: faces by pixel height, the brand strip's colours and
    // addresses, labels sized to their texts.
    void applyLook();
    void connectSignals();
    void setLook(bool connected);
    void searchCancelled();

    EditState editState() const;
    void restoreEdits(const EditState& edits);
    // Whether the controls hold edits the meter has not got.
    bool unsentEdits() const;
    // After a read of the meter whose link was lost with edits unsent: they may come back.
    void offerUnsentEdits();
    // Asks before the link ends with edits unsent; false when the operator cancelled or the
    // edits are on their way first (then the link ends once the meter has them).
    bool mayEndLink(AfterWrite then);
    // The grid's check, then the write; says why when the check stops it.
    bool sendParameters();
    // The marks on the controls, after any change of a control or of what the meter holds.
    void refreshMarks();
    // The status line: the meter connected, and the last result with its time.
    void showMeter(const QString& meter);
    void say(const QString& result);
    // The operator's choice of a file; empty when the dialog was cancelled.
    QString chooseFile(FileDialog kind);
    // Runs handler as the operator's event does: through the exception box.
    void handle(void (TForm4::*handler)());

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
    void historyEditorAvailable(bool available);

    const Form m_ui;
    TForm5& m_form5;
    TForm7& m_form7;
    TForm8& m_form8;
    ParameterEditor m_editor;
    RangeGrid m_rangeGrid;
    QtMainThread m_mainThread;
    // Asked by the stack while the worker opens a link: made before the worker, gone after it.
    QtPinQuestion m_pinQuestion;
    // Takes the worker's results until the worker is gone.
    std::unique_ptr<History, HistoryDeleter> m_history;
    mmp::BluetoothStack* m_stack = nullptr;
    std::unique_ptr<mmp::BT> m_bt;
    bool m_closing = false;

    std::optional<mmp::ParamBlock> m_meterRecord; // what the meter last held, as it holds it
    std::optional<EditState> m_baseline;          // the controls when the meter last held them
    std::optional<EditState> m_sending;           // the controls of the record under way
    struct UnsentEdits
    {
        mmp::BluetoothAddress meter;
        EditState edits;
    };
    std::optional<UnsentEdits> m_unsent; // left by a lost link, offered after the next read
    AfterWrite m_afterWrite = AfterWrite::Nothing;
};
