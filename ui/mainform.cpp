#include "mainform.h"

#include "application.h"
#include "files/datafile.h"
#include "inputfilter.h"
#include "windowfonts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QUrl>

namespace {

// Short enough that each, with its blank, fits its place in the brand strip in the fallback
// font, with a gap between the two; names reserved for testing, so a click reaches no one
// else's site or mailbox.
const QString kWebAddress = QStringLiteral("www.velmor.test");
const QString kMailAddress = QStringLiteral("info@velmor.test");

const QColor kLampIdle(0, 0, 255);
const QColor kLampBusy(0, 255, 0);

// In every state of the window, disabled included.
void setTextColor(QWidget* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

bool isOperatorInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

// Linux file names are case-sensitive, the data and template files' suffixes are not.
QString anyCase(const char* suffix)
{
    QString pattern = QStringLiteral("*.");
    for (const QChar c : QString::fromLatin1(suffix)) {
        pattern += QLatin1Char('[') + c.toUpper() + c.toLower() + QLatin1Char(']');
    }
    return pattern;
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::filesystem::path localPath(const QString& path)
{
    return std::filesystem::path(path.toStdString());
}

} // namespace

TForm4::Form::Form(QWidget* window)
{
    // The controls are made in the window's font: whatever they measure as they are made is
    // measured in a face they show. A line edit lays its text out once in the application's
    // font before it takes its own, and this window shows nothing in that font: for as long as
    // the controls are made, the application's font is the edits' one.
    window->setFont(WindowFonts::window());
    const QFont applicationFont = QApplication::font();
    QApplication::setFont(WindowFonts::fixed(12));
    setupUi(window);
    QApplication::setFont(applicationFont);
}

TForm4::TForm4(mmp::BluetoothStack* stack, TForm5& searchPrompt, TForm7& progress, TForm8& wait,
               mmp::BTTimings timings)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_ui(this), m_form5(searchPrompt), m_form7(progress), m_form8(wait),
      m_editor(
          {m_ui.Edit1,
           m_ui.Edit2,
           m_ui.Edit3,
           m_ui.CheckBox1,
           m_ui.Edit4,
           {{
               {m_ui.ComboBox1, m_ui.ComboBox2, m_ui.ComboBox3, &mmp::ParamBlock::ManufactureDate},
               {m_ui.ComboBox4, m_ui.ComboBox5, m_ui.ComboBox6,
                &mmp::ParamBlock::CharacteristicsDate},
               {m_ui.ComboBox7, m_ui.ComboBox8, m_ui.ComboBox9, &mmp::ParamBlock::ServiceDate},
           }}}),
      m_rangeGrid(*m_ui.StringGrid1, *m_ui.ComboBox10), m_mainThread(this), m_pinQuestion(wait)
{
    setFixedSize(676, 469);
    // Where no window manager places the window, it opens where it asks to be.
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                    screen()->availableGeometry()));
    applyLook();
    for (AuxWindow* window : std::initializer_list<AuxWindow*>{&m_form5, &m_form7, &m_form8}) {
        window->serve(*this);
    }
    connectSignals();
    FormCreate(stack, timings);
}

TForm4::~TForm4()
{
    FormClose();
}

void TForm4::applyLook()
{
    QFont brand = WindowFonts::window(16);
    brand.setBold(true);
    brand.setItalic(true);
    m_ui.Label7->setFont(brand);
    setTextColor(m_ui.Label7, Qt::red);
    m_ui.Label11->setText(kWebAddress + QLatin1Char(' '));
    m_ui.Label12->setText(kMailAddress + QLatin1Char(' '));
    for (QLabel* link : {m_ui.Label11, m_ui.Label12}) {
        QFont underlined = WindowFonts::window();
        underlined.setItalic(true);
        underlined.setUnderline(true);
        link->setFont(underlined);
        setTextColor(link, Qt::blue);
        link->setCursor(Qt::PointingHandCursor);
    }
    const QFont fixed12 = WindowFonts::fixed(12);
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_ui.Edit1, m_ui.Edit2, m_ui.Edit3, m_ui.Edit4, m_ui.ComboBox4, m_ui.ComboBox5,
             m_ui.ComboBox6, m_ui.ComboBox10, m_ui.StringGrid1}) {
        w->setFont(fixed12);
    }
    const QFont fixed11 = WindowFonts::fixed(11);
    for (QWidget* w : {m_ui.ComboBox1, m_ui.ComboBox2, m_ui.ComboBox3, m_ui.ComboBox7,
                       m_ui.ComboBox8, m_ui.ComboBox9}) {
        w->setFont(fixed11);
    }
    // Sized to their texts, as the layout's labels were drawn.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label != m_ui.Label13) {
            label->adjustSize();
        }
    }
}

void TForm4::handle(void (TForm4::*handler)())
{
    Application::runHandler(this, [this, handler] { (this->*handler)(); });
}

void TForm4::connectSignals()
{
    const auto clicks = [this](QPushButton* button, void (TForm4::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { handle(handler); });
    };
    clicks(m_ui.Button1, &TForm4::Button1Click);
    clicks(m_ui.Button2, &TForm4::Button2Click);
    clicks(m_ui.Button3, &TForm4::Button3Click);
    clicks(m_ui.Button4, &TForm4::Button4Click);
    clicks(m_ui.Button5, &TForm4::Button5Click);
    clicks(m_ui.Button6, &TForm4::Button6Click);
    clicks(m_ui.Button7, &TForm4::Button7Click);
    clicks(m_ui.Button8, &TForm4::Button8Click);
    for (QComboBox* selector : m_editor.dateSelectors()) {
        connect(selector, &QComboBox::activated, this, [this, selector] {
            Application::runHandler(this, [this, selector] { ComboBox4Change(selector); });
        });
    }
    connect(m_ui.ComboBox10, &QComboBox::activated, this,
            [this] { handle(&TForm4::ComboBox10Click); });
    connect(&m_form5, &TForm5::cancelClicked, this, [this] { handle(&TForm4::searchCancelled); });
    // Clicks on the two link labels and leaving Edit1 or Edit3 arrive in eventFilter.
    for (QLabel* link : {m_ui.Label11, m_ui.Label12}) {
        link->installEventFilter(this);
    }
    for (QLineEdit* edit : m_editor.numberEdits()) {
        edit->installEventFilter(this);
        new InputFilter(edit,
                        [this](const QString& text, QChar& key) { Edit1KeyPress(text, key); });
    }
    new InputFilter(m_ui.Edit4, {}); // one line of text for the meter: no breaks, no controls
    m_ui.StringGrid1->setRules({
        .drawCell = [this](QPainter& painter, int column, int row,
                           const QRect& rect) { StringGrid1DrawCell(painter, column, row, rect); },
        .keyPress = [this](const QString& text, QChar& key) { StringGrid1KeyPress(text, key); },
        .mayEdit = [this](int column, int row) { return m_rangeGrid.mayEdit(column, row); },
        .cellClick = [this] { StringGrid1Click(); },
    });
}

bool TForm4::eventFilter(QObject* watched, QEvent* event)
{
    if (m_closing && isOperatorInput(event->type()) && watched->isWidgetType()) {
        const QWidget* window = static_cast<QWidget*>(watched)->window();
        if (window == this || window == &m_form5 || window == &m_form7 || window == &m_form8) {
            return true;
        }
    }
    if (watched == m_ui.Label11 && event->type() == QEvent::MouseButtonRelease) {
        handle(&TForm4::Label11Click);
        return true;
    }
    if (watched == m_ui.Label12 && event->type() == QEvent::MouseButtonRelease) {
        handle(&TForm4::Label12Click);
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

void TForm4::FormCreate(mmp::BluetoothStack* stack, mmp::BTTimings timings)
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

void TForm4::closeEvent(QCloseEvent* event)
{
    handle(&TForm4::FormClose);
    event->accept();
}

void TForm4::FormClose()
{
    if (m_closing || !m_bt) {
        return;
    }
    // The worker may still issue notifications while it ends (an upload runs to its end):
    // they run on this thread meanwhile, so the window must stay whole until it is gone. The
    // operator's input to our windows is dropped from now on, or a click would become a
    // request to a worker that is ending; the boxes the notifications show still take it.
    m_closing = true;
    qApp->installEventFilter(this);
    // A worker waiting for a PIN could not stop: the question ends as cancelled, and the open
    // with it.
    m_pinQuestion.close();
    m_bt->Shutdown();
    m_bt.reset();
    m_stack->SetPinQuestion(nullptr);
}

void TForm4::setLook(bool connected)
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
    m_ui.Label13->setText(connected
                              ? QStringLiteral("Till disconnect, do not push any key on the device")
                              : QString());
    m_ui.Label13->adjustSize();
}

void TForm4::searchCancelled()
{
    if (m_bt) {
        m_bt->CancelSearch();
    }
}

// ---- Buttons and labels ---------------------------------------------------------------

void TForm4::Button1Click()
{
    if (!m_bt) {
        return;
    }
    if (m_ui.Button1->property("Tag").toInt() == 0) {
        m_bt->RequestSearch();
    } else {
        m_bt->RequestDisconnect();
    }
}

void TForm4::Button2Click()
{
    if (!CheckRangeGrid()) {
        QApplication::beep();
        return;
    }
    if (m_bt) {
        m_bt->RequestSendParameters();
    }
}

void TForm4::Button3Click()
{
    const QString path = chooseFile(FileDialog::OpenData);
    if (path.isEmpty()) {
        return;
    }
    mmp::DataFileCheck check = mmp::CheckDataFile(localPath(path));
    if (!check.ok()) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Invalid INHX32 file"));
        return;
    }
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("Confirm upload"),
                        QStringLiteral("Data file: ") + path, QMessageBox::Yes | QMessageBox::No,
                        this);
    if (confirm.exec() != QMessageBox::Yes) {
        return; // the list goes with check
    }
    m_form7.prepareUpload(path);
    if (m_bt) {
        m_bt->RequestUpload(std::make_unique<mmp::DataRecordList>(std::move(*check.records)));
    }
}

void TForm4::Button4Click()
{
    close();
}

void TForm4::Button5Click()
{
    m_rangeGrid.reset();
}

void TForm4::Button6Click()
{
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("Confirm"),
                        QStringLiteral("Restore to the first parameters set?"),
                        QMessageBox::Yes | QMessageBox::No, this);
    if (confirm.exec() == QMessageBox::Yes && m_bt) {
        m_bt->RequestRevert();
    }
}

void TForm4::Button7Click()
{
    const QString path = chooseFile(FileDialog::SaveTemplate);
    if (path.isEmpty()) {
        return;
    }
    mmp::SaveRangeTemplate(localPath(path), m_rangeGrid.toTemplate());
}

void TForm4::Button8Click()
{
    const QString path = chooseFile(FileDialog::OpenTemplate);
    if (path.isEmpty()) {
        return;
    }
    // Read and convert the whole file first: a bad first line changes nothing.
    m_rangeGrid.load(mmp::LoadRangeTemplate(localPath(path)));
}

QString TForm4::chooseFile(FileDialog kind)
{
    struct Look
    {
        const char* title;
        const char* filter; // %1: the suffix in any case
        const char* suffix;
        bool save;
    };
    static constexpr Look kLooks[] = {
        {"Open INHEX32 file", "INHEX32 files (%1)", "HEX", false},
        {"Load range maping template", "DLMX range maping (%1)", "DLX", false},
        {"Save range maping template", "DLMX range maping (%1)", "DLX", true},
    };
    const Look& look = kLooks[static_cast<int>(kind)];
    QFileDialog dialog(this, QString::fromLatin1(look.title));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilter(QString::fromLatin1(look.filter).arg(anyCase(look.suffix)));
    dialog.setDefaultSuffix(QString::fromLatin1(look.suffix));
    dialog.setAcceptMode(look.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(look.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().front();
}

void TForm4::Label11Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + kWebAddress));
}

void TForm4::Label12Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + kMailAddress));
}

// ---- Parameter editor -----------------------------------------------------------------

void TForm4::ComboBox4Change(QComboBox* selector)
{
    m_editor.dateSelectorChanged(selector);
}

void TForm4::Edit1Exit(QLineEdit* edit)
{
    ParameterEditor::exitNumberEdit(edit);
}

void TForm4::Edit1KeyPress(const QString& text, QChar& key)
{
    ParameterEditor::filterNumberKey(text, key);
}

void TForm4::ShowParameters(mmp::ParamBlock& record)
{
    m_editor.show(record, QDateTime::currentDateTimeUtc().date());
    m_rangeGrid.show(record);
}

void TForm4::CollectParameters(mmp::ParamBlock& record)
{
    m_editor.collect(record);
    m_rangeGrid.collect(record);
}

// ---- Range grid -----------------------------------------------------------------------

void TForm4::StringGrid1DrawCell(QPainter& painter, int column, int row, const QRect& rect)
{
    m_rangeGrid.drawCell(painter, column, row, rect);
}

void TForm4::StringGrid1KeyPress(const QString& text, QChar& key)
{
    RangeGrid::filterKey(text, key);
}

void TForm4::StringGrid1Click()
{
    m_rangeGrid.click();
}

void TForm4::ComboBox10Click()
{
    m_rangeGrid.repaint();
}

bool TForm4::CheckRangeGrid()
{
    return m_rangeGrid.check();
}

// ---- Notifications --------------------------------------------------------------------

void TForm4::ShowSearching()
{
    m_form5.showSearching();
    setEnabled(false);
}

void TForm4::HideSearching()
{
    m_form5.hideSearching();
    setEnabled(true);
    activateWindow();
    // Disabling the window took the focus from the button that started the search.
    m_ui.Button1->setFocus(Qt::ActiveWindowFocusReason);
}

void TForm4::ReportNoRadio()
{
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QStringLiteral("BT module not enabled or not installed"));
}

void TForm4::ShowConnecting()
{
    setEnabled(false);
    m_form8.showWaiting();
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TForm4::HideConnecting()
{
    setEnabled(true);
    m_form8.hideWaiting();
    while (QApplication::overrideCursor() != nullptr) {
        QApplication::restoreOverrideCursor();
    }
}

void TForm4::EnterConnectedView()
{
    setLook(true);
}

void TForm4::EnterDisconnectedView()
{
    setLook(false);
}

void TForm4::ReportLinkLost()
{
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QStringLiteral("Connection lost or unrecoverable transmission error."));
}

void TForm4::ReportConnectFailed(mmp::ConnectFailure reason)
{
    // The operator who cancelled the question for the PIN knows why.
    if (reason == mmp::ConnectFailure::PinCancelled) {
        return;
    }
    // The words are the core's, shared with dlmx.
    const mmp::ConnectFailureText text = mmp::DescribeConnectFailure(reason);
    QMessageBox::critical(this, QStringLiteral("Error"),
                          fromUtf8(text.reason) + QStringLiteral("\n\n") + fromUtf8(text.remedy));
}

void TForm4::BeginUploadProgress(std::size_t recordCount)
{
    setLook(false);
    m_form7.beginUpload(static_cast<int>(recordCount));
}

void TForm4::StepUploadProgress()
{
    m_form7.stepUpload();
}

void TForm4::EndUploadProgress()
{
    m_form7.endUpload();
    setLook(true);
}

void TForm4::LampIdle()
{
    m_ui.Shape1->setColor(kLampIdle);
}

void TForm4::LampBusy()
{
    m_ui.Shape1->setColor(kLampBusy);
}

void TForm4::LampOff()
{
    m_ui.Shape1->setColor(palette().color(QPalette::Disabled, QPalette::WindowText));
}
