#pragma once
// The main window: the parameter editor, the range grid, the lamp and the buttons that drive
// the link worker.
//
//   operator --handlers--> TForm4 --Request*()--> BT (worker thread) --> meter
//   BT --BTNotifications (blocking queued onto this thread)--> TForm4 and the small windows
//
// The window keeps no state of the link beyond its two looks and Button1's "Tag"; the
// controls themselves are the editor's state. Every handler runs through Guard(), the one
// place where an escaping error is shown in the exception box.

#include "application.h"
#include "estconn.h"
#include "infoform.h"
#include "link/bt.h"
#include "progress.h"
#include "qtmainthread.h"
#include "ui_mainform.h"

#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;

class TForm4 : public QWidget, public mmp::BTNotifications
{
    Q_OBJECT
public:
    // FormCreate runs here; with a stack, the worker is created and resumed.
    explicit TForm4(mmp::BluetoothStack* stack, mmp::BTTimings timings = {});
    ~TForm4() override;

    // The small windows, created after the main window as the application starts.
    void AttachWindows(TForm5* searchPrompt, TForm7* progress, TForm8* wait);

    Ui::TForm4 ui;
    mmp::BT* worker() const { return m_bt.get(); }

    // Asks the operator for a file; tests answer the dialogs through the real QFileDialog.
    enum class FileDialog // the order of ChooseFile's table
    {
        OpenData,
        OpenTemplate,
        SaveTemplate,
    };
    QString ChooseFile(FileDialog kind);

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

    void SetDateTriple(QComboBox* year, QComboBox* month, QComboBox* day, std::uint8_t y,
                       std::uint8_t m, std::uint8_t d);
    void GetDateTriple(QComboBox* year, QComboBox* month, QComboBox* day,
                       std::array<std::uint8_t, 3>& date) const;
    void AdjustDayList(QComboBox* year, QComboBox* month, QComboBox* day);

    // Notifications of the worker.
    void ShowSearching() override;
    void HideSearching() override;
    void ReportNoRadio() override;
    void ShowConnecting() override;
    void HideConnecting() override;
    void EnterConnectedView() override;
    void EnterDisconnectedView() override;
    void ReportLinkLost() override;
    void ShowParameters(mmp::ParamBlock& record) override;
    void CollectParameters(mmp::ParamBlock& record) override;
    void BeginUploadProgress(std::size_t recordCount) override;
    void StepUploadProgress() override;
    void EndUploadProgress() override;
    void LampIdle() override;
    void LampBusy() override;
    void LampOff() override;

    // Shows an error that escaped a handler, and goes on.
    void ShowException(const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate(mmp::BluetoothStack* stack, mmp::BTTimings timings);
    void FormClose();
    void InitActionsConnections();
    void ApplyFonts();
    void SetLook(bool connected);
    int ActiveIndex() const; // ComboBox10's selected index: -1 .. 179

    template <class Handler> auto Guard(Handler handler)
    {
        return [this, handler](auto&&...) {
            try {
                handler();
            } catch (const std::exception& error) {
                ShowException(Application::ExceptionText(error));
            } catch (...) {
                ShowException(QString());
            }
        };
    }

    TForm5* m_form5 = nullptr;
    TForm7* m_form7 = nullptr;
    TForm8* m_form8 = nullptr;
    QtMainThread m_mainThread;
    std::unique_ptr<mmp::BT> m_bt;
    bool m_closing = false;
};
