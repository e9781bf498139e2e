#include "mainform.h"

#include "application.h"
#include "buttonrows.h"
#include "files/datafile.h"
#include "files/strtoint.h"
#include "inputfilter.h"
#include "platform/socket/socketstack.h"
#include "record/paramfields.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QUrl>

namespace {

// The layout's client area, and the status line under it.
constexpr int kWidth = 676;
constexpr int kHeight = 469 + 22;

const QColor kLampIdle(0, 0, 255);
const QColor kLampBusy(0, 255, 0);

std::filesystem::path localPath(const QString& path)
{
    return std::filesystem::path(path.toStdString());
}

} // namespace

MainForm::MainForm(mmp::BluetoothStack* stack, SearchPrompt& searchPrompt, ProgressWindow& progress,
                   WaitWindow& wait, mmp::BTTimings timings)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(this), m_searchPrompt(searchPrompt), m_progress(progress), m_wait(wait),
      m_editor(m_ui.editorControls()), m_rangeGrid(*m_ui.StringGrid1, *m_ui.ComboBox10),
      m_unsentEdits(m_editor, m_rangeGrid, *m_ui.UnsetDates, *this), m_boxes(*this),
      m_fileDialogs(*this), m_inputBarrier({this, &searchPrompt, &progress, &wait}),
      m_mainThread(this), m_pinQuestion(wait)
{
    setFixedSize(kWidth, kHeight);
    // Where no window manager places the window, it opens where it asks to be.
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                    screen()->availableGeometry()));
    for (AuxWindow* window :
         std::initializer_list<AuxWindow*>{&m_searchPrompt, &m_progress, &m_wait}) {
        window->serve(*this);
    }
    connectSignals();
    setUpHistory();
    FormCreate(stack, timings);
}

MainForm::~MainForm()
{
    FormClose();
    // The controls outlive this part of the window: what they signal as they go reaches no
    // handler of it.
    for (QObject* control : findChildren<QObject*>()) {
        control->disconnect(this);
    }
}

void MainForm::handle(void (MainForm::*handler)())
{
    Application::runHandler(this, [this, handler] { (this->*handler)(); });
}

void MainForm::connectSignals()
{
    const auto clicks = [this](QPushButton* button, void (MainForm::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { handle(handler); });
    };
    clicks(m_ui.Button1, &MainForm::Button1Click);
    clicks(m_ui.Button2, &MainForm::Button2Click);
    clicks(m_ui.Button3, &MainForm::Button3Click);
    clicks(m_ui.Button4, &MainForm::Button4Click);
    clicks(m_ui.Button5, &MainForm::Button5Click);
    clicks(m_ui.Button6, &MainForm::Button6Click);
    clicks(m_ui.Button7, &MainForm::Button7Click);
    clicks(m_ui.Button8, &MainForm::Button8Click);
    // One handler for all nine date selectors; only the operator's picks run it.
    for (QComboBox* selector : m_editor.dateSelectors()) {
        connect(selector, &QComboBox::activated, this, [this, selector] {
            Application::runHandler(this, [this, selector] { ComboBox4Change(selector); });
        });
    }
    connect(m_ui.ComboBox10, &QComboBox::activated, this,
            [this] { handle(&MainForm::ComboBox10Click); });
    connect(&m_searchPrompt, &SearchPrompt::cancelClicked, this,
            [this] { handle(&MainForm::searchCancelled); });
    new ButtonRows(this, {m_ui.CheckBox1, m_ui.Button7, m_ui.Button8, m_ui.Button5, m_ui.Button1,
                          m_ui.Button2, m_ui.Button3, m_ui.Button6, m_ui.Button4});
    // Clicks on the two link labels and leaving Edit1 or Edit3 arrive in eventFilter.
    for (QLabel* link : {m_ui.Label11, m_ui.Label12}) {
        link->installEventFilter(this);
    }
    for (QLineEdit* edit : m_editor.numberEdits()) {
        edit->installEventFilter(this);
        new InputFilter(edit,
                        [this](const QString& text, QChar& key) { Edit1KeyPress(text, key); });
    }
    // One line of text for the meter, in its code page: no breaks, no controls, nothing the
    // code page lacks, and no more than the record's room.
    new InputFilter(m_ui.Edit4, &ParameterEditor::filterInfoKey, &ParameterEditor::infoTextFits);
    connect(m_ui.Edit4, &QLineEdit::textChanged, this, [this] { m_editor.showInfoBytes(); });
    // Any change of a control may make it differ from the meter, or stop differing.
    const auto marks = [this] { m_unsentEdits.refreshMarks(); };
    for (QLineEdit* edit : {m_ui.Edit1, m_ui.Edit3, m_ui.Edit4}) {
        connect(edit, &QLineEdit::textChanged, this, marks);
    }
    connect(m_ui.CheckBox1, &QCheckBox::toggled, this, marks);
    for (QComboBox* selector : m_editor.dateSelectors()) {
        connect(selector, &QComboBox::currentIndexChanged, this, marks);
    }
    connect(m_ui.ComboBox10, &QComboBox::currentIndexChanged, this, marks);
    connect(m_ui.StringGrid1->model(), &QAbstractItemModel::dataChanged, this, marks);
    m_ui.StringGrid1->setRules({
        .drawCell =
            [this](QPainter& painter, mmp::RangeCell cell, const QRect& rect) {
                StringGrid1DrawCell(painter, cell.column, cell.row, rect);
            },
        .keyPress = [this](const QString& text, QChar& key) { StringGrid1KeyPress(text, key); },
        .mayEdit = [this](mmp::RangeCell cell) { return m_rangeGrid.mayEdit(cell); },
        .cellClick = [this] { StringGrid1Click(); },
    });
}

bool MainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_ui.Label11 && event->type() == QEvent::MouseButtonRelease) {
        handle(&MainForm::Label11Click);
        return true;
    }
    if (watched == m_ui.Label12 && event->type() == QEvent::MouseButtonRelease) {
        handle(&MainForm::Label12Click);
        return true;
    }
    if (event->type() == QEvent::FocusOut) {
        for (QLineEdit* edit : m_editor.numberEdits()) {
            if (watched == edit) {
                Application::runHandler(this, [this, edit] { Edit1Exit(edit); });
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainForm::FormCreate(mmp::BluetoothStack* stack, mmp::BTTimings timings)
{
    setWindowIcon(QApplication::windowIcon());
    m_rangeGrid.writeHeadings();
    m_editor.fillSelectors(QDate::currentDate());
    m_rangeGrid.fillCountSelector();
    setLook(false);
    if (stack != nullptr) {
        m_stack = stack;
        m_stack->SetPinQuestion(&m_pinQuestion);
        m_bt = std::make_unique<mmp::BT>(*this, m_mainThread, *stack, timings);
        m_bt->Resume();
    }
}

void MainForm::closeEvent(QCloseEvent* event)
{
    bool mayClose = true;
    Application::runHandler(
        this, [&] { mayClose = m_closing || mayEndLink(UnsentEdits::AfterWrite::Exit); });
    if (!mayClose) {
        event->ignore();
        return;
    }
    handle(&MainForm::FormClose);
    event->accept();
}

void MainForm::FormClose()
{
    if (m_closing || !m_bt) {
        return;
    }
    // The worker may still issue notifications while it ends (an upload runs to its end):
    // they run on this thread meanwhile, so the window must stay whole until it is gone, and
    // deaf to the operator.
    m_closing = true;
    m_inputBarrier.raise();
    // A worker waiting for a PIN could not stop: the question ends as cancelled, and the open
    // with it.
    m_pinQuestion.close();
    m_bt->Shutdown();
    m_bt.reset();
    m_stack->SetPinQuestion(nullptr);
}

void MainForm::setLook(bool connected)
{
    m_editor.setEnabled(connected);
    m_rangeGrid.setEnabled(connected);
    for (QWidget* button :
         {m_ui.Button5, m_ui.Button7, m_ui.Button8, m_ui.Button2, m_ui.Button3, m_ui.Button6}) {
        button->setEnabled(connected);
    }
    m_ui.Button1->setText(connected ? QStringLiteral("Disconnect")
                                    : QStringLiteral("Search and connect"));
    m_ui.Button1->setProperty("Tag", connected ? 1 : 0);
    historyEditorAvailable(connected);
    m_ui.Label13->setText(connected
                              ? QStringLiteral("Till disconnect, do not push any key on the device")
                              : QString());
    m_ui.Label13->adjustSize();
}

void MainForm::searchCancelled()
{
    if (m_bt) {
        m_bt->CancelSearch();
        m_ui.StatusLine->searchCancelled();
    }
}

void MainForm::offerUnsentEdits()
{
    if (m_unsentEdits.offer()) {
        m_ui.StatusLine->editsPutBack();
    }
}

// ---- Buttons and labels ---------------------------------------------------------------

void MainForm::Button1Click()
{
    if (!m_bt) {
        return;
    }
    if (m_ui.Button1->property("Tag").toInt() == 0) {
        m_bt->RequestSearch();
    } else if (mayEndLink(UnsentEdits::AfterWrite::Disconnect)) {
        m_bt->RequestDisconnect();
    }
}

void MainForm::Button2Click()
{
    sendParameters();
}

bool MainForm::sendParameters()
{
    if (!CheckRangeGrid()) {
        QApplication::beep();
        // The check made the failing cell current: the operator is told which, and why.
        const mmp::RangeCell cell = m_ui.StringGrid1->currentCell();
        m_ui.StatusLine->notSent(mmp::EntryOfCell(cell), m_ui.StringGrid1->cellText(cell));
        return false;
    }
    if (m_bt) {
        m_bt->RequestSendParameters();
    }
    return true;
}

bool MainForm::mayEndLink(UnsentEdits::AfterWrite then)
{
    // Edits can be sent while the link is open; no question when it is not.
    return m_ui.Button1->property("Tag").toInt() != 1 ||
           m_unsentEdits.mayEndLink(then, [this] { return sendParameters(); });
}

void MainForm::Button3Click()
{
    const QString path = m_fileDialogs.choose(FileDialogs::Kind::OpenData);
    if (path.isEmpty()) {
        return;
    }
    mmp::DataFileCheck check = mmp::CheckDataFile(localPath(path));
    if (!check.ok()) {
        const QString rule =
            QString::fromUtf8(mmp::DescribeDataFileFault(check.fault, check.lineCount));
        m_ui.StatusLine->dataFileRefused(QFileInfo(path).fileName(), check.line, rule);
        m_boxes.dataFileRefused(path, check, rule);
        return;
    }
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("Confirm upload"),
                        QStringLiteral("Data file: ") + path, QMessageBox::Yes | QMessageBox::No,
                        this);
    if (confirm.exec() != QMessageBox::Yes) {
        return; // the list goes with check
    }
    m_progress.prepareUpload(path);
    if (m_bt) {
        keepUploadStart(path);
        m_bt->RequestUpload(std::make_unique<mmp::DataRecordList>(std::move(*check.records)));
    }
}

void MainForm::Button4Click()
{
    close();
}

void MainForm::Button5Click()
{
    m_rangeGrid.reset();
}

void MainForm::Button6Click()
{
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("Confirm"),
                        QStringLiteral("Restore to the first parameters set?"),
                        QMessageBox::Yes | QMessageBox::No, this);
    if (confirm.exec() == QMessageBox::Yes && m_bt) {
        m_bt->RequestRevert();
    }
}

void MainForm::Button7Click()
{
    const QString path = m_fileDialogs.choose(FileDialogs::Kind::SaveTemplate);
    if (path.isEmpty()) {
        return;
    }
    mmp::SaveRangeTemplate(localPath(path), m_rangeGrid.toTemplate());
}

void MainForm::Button8Click()
{
    const QString path = m_fileDialogs.choose(FileDialogs::Kind::OpenTemplate);
    if (path.isEmpty()) {
        return;
    }
    // Read and convert the whole file first: a bad first line changes nothing. The box says
    // what is wrong; its details say where, and what the line must be.
    try {
        m_rangeGrid.load(mmp::LoadRangeTemplate(localPath(path)));
    } catch (const mmp::ConversionError&) {
        m_ui.StatusLine->templateNotLoaded(QFileInfo(path).fileName());
        m_boxes.templateRefused(path);
    }
}

void MainForm::Label11Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + MainFormControls::kWebAddress));
}

void MainForm::Label12Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + MainFormControls::kMailAddress));
}

// ---- Parameter editor -----------------------------------------------------------------

void MainForm::ComboBox4Change(QComboBox* selector)
{
    m_editor.dateSelectorChanged(selector);
}

void MainForm::Edit1Exit(QLineEdit* edit)
{
    ParameterEditor::exitNumberEdit(edit);
}

void MainForm::Edit1KeyPress(const QString& text, QChar& key)
{
    ParameterEditor::filterNumberKey(text, key);
}

void MainForm::ShowParameters(mmp::ParamBlock& record)
{
    m_editor.show(record, QDateTime::currentDateTimeUtc().date());
    m_rangeGrid.show(record);
}

void MainForm::CollectParameters(mmp::ParamBlock& record)
{
    m_unsentEdits.recordCollected();
    m_editor.collect(record);
    m_rangeGrid.collect(record);
}

// ---- Range grid -----------------------------------------------------------------------

void MainForm::StringGrid1DrawCell(QPainter& painter, int column, int row, const QRect& rect)
{
    m_rangeGrid.drawCell(painter, {.column = column, .row = row}, rect);
}

void MainForm::StringGrid1KeyPress(const QString& text, QChar& key)
{
    RangeGrid::filterKey(text, key);
}

void MainForm::StringGrid1Click()
{
    m_rangeGrid.click();
}

void MainForm::ComboBox10Click()
{
    m_rangeGrid.repaint();
}

bool MainForm::CheckRangeGrid()
{
    return m_rangeGrid.check();
}

// ---- Notifications --------------------------------------------------------------------

void MainForm::ShowSearching()
{
    m_searchPrompt.showSearching();
    setEnabled(false);
}

void MainForm::HideSearching()
{
    m_searchPrompt.hideSearching();
    setEnabled(true);
    activateWindow();
    // Disabling the window took the focus from the button that started the search.
    m_ui.Button1->setFocus(Qt::ActiveWindowFocusReason);
    if (const std::size_t nameless = std::exchange(m_nameless, 0); nameless > 0) {
        m_boxes.namelessDevices(nameless);
    }
}

void MainForm::ReportNamelessDevices(std::size_t count)
{
    m_nameless = count;
}

// On the status line, which the search prompt leaves in view.
void MainForm::ReportDiscoveryRefused()
{
    m_ui.StatusLine->say(QString::fromUtf8(mmp::kDiscoveryRefused));
}

void MainForm::ReportNoRadio()
{
    m_ui.StatusLine->noRadio();
    m_boxes.noRadio();
}

void MainForm::ShowConnecting()
{
    setEnabled(false);
    m_wait.showWaiting();
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void MainForm::HideConnecting()
{
    setEnabled(true);
    m_wait.hideWaiting();
    while (QApplication::overrideCursor() != nullptr) {
        QApplication::restoreOverrideCursor();
    }
    // Disabling the window took the focus: the keyboard goes on from "Search and connect",
    // which now reads "Disconnect" when the link was opened.
    activateWindow();
    m_ui.Button1->setFocus(Qt::ActiveWindowFocusReason);
}

void MainForm::EnterConnectedView()
{
    setLook(true);
}

void MainForm::EnterDisconnectedView()
{
    setLook(false);
}

void MainForm::ReportLinkLost()
{
    m_boxes.linkLost();
}

void MainForm::ReportConnectFailed(mmp::ConnectFailure reason)
{
    // A virtual meter behind --via: no Bluetooth reason fits, the socket's own does (dlmx's
    // words); else the core's, shared with dlmx.
    const auto* socket = dynamic_cast<const mmp::SocketStack*>(m_stack);
    const FailureBoxes::Words words =
        socket != nullptr ? FailureBoxes::describe(*socket) : FailureBoxes::describe(reason);
    m_ui.StatusLine->notConnected(words.reason);
    if (socket == nullptr) {
        // The operator who cancelled the question for the PIN knows why.
        if (reason == mmp::ConnectFailure::PinCancelled) {
            return;
        }
        // The remedy is at hand: this PC's pairing goes, and the meter is searched and paired
        // anew.
        if (reason == mmp::ConnectFailure::PairingLost && m_bt) {
            if (m_boxes.mayRepair(m_bt->deviceAddress(), words.reason)) {
                m_bt->RequestRepair();
            }
            return;
        }
    }
    m_boxes.notConnected(words);
}

void MainForm::BeginUploadProgress(std::size_t recordCount)
{
    keepUploadProgress(recordCount);
    setLook(false);
    m_progress.beginUpload(static_cast<int>(recordCount));
}

void MainForm::StepUploadProgress()
{
    keepUploadProgress(std::nullopt);
    m_progress.stepUpload();
}

void MainForm::EndUploadProgress()
{
    m_progress.endUpload();
    setLook(true);
}

void MainForm::LampIdle()
{
    m_ui.Shape1->setColor(kLampIdle);
}

void MainForm::LampBusy()
{
    m_ui.Shape1->setColor(kLampBusy);
}

void MainForm::LampOff()
{
    m_ui.Shape1->setColor(palette().color(QPalette::Disabled, QPalette::WindowText));
}

void MainForm::ReportResult(const mmp::LinkResult& result)
{
    keepResult(result);
    const UnsentEdits::Next next = m_unsentEdits.observe(result);
    m_ui.StatusLine->showResult(result);
    // The worker waits for this notification to return: what the operator is asked, and what
    // follows from the answer, comes after it.
    switch (next) {
    case UnsentEdits::Next::Offer:
        QMetaObject::invokeMethod(
            this, [this] { handle(&MainForm::offerUnsentEdits); }, Qt::QueuedConnection);
        break;
    case UnsentEdits::Next::Disconnect:
        if (m_bt) {
            m_bt->RequestDisconnect();
        }
        break;
    case UnsentEdits::Next::Exit:
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        break;
    case UnsentEdits::Next::Nothing:
        break;
    }
}
