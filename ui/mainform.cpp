#include "mainform.h"

#include "application.h"
#include "files/datafile.h"
#include "files/rangetemplate.h"
#include "files/strtoint.h"
#include "files/textcodec.h"
#include "inputfilter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDesktopServices>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <cstring>

namespace {

constexpr int kRangeColumns = 20;
constexpr int kRangeEntries = 180;

// Short enough that each, with its blank, fits its place in the brand strip in the fallback
// font, with a gap between the two; names reserved for testing, so a click reaches no one
// else's site or mailbox.
const QString kWebAddress = QStringLiteral("www.velmor.test");
const QString kMailAddress = QStringLiteral("info@velmor.test");

int EntryColumn(int k)
{
    return k % kRangeColumns + 1;
}

int EntryRow(int k)
{
    return k / kRangeColumns + 1;
}

// The integer conversion of every text the window reads.
std::int32_t ToInt(const QString& text)
{
    return mmp::StrToInt(text.toStdString());
}

// Asked for every cell on every repaint: no error is made for a text that fails.
bool IsValidRange(const QString& text)
{
    const std::optional<std::int32_t> value = mmp::TryStrToInt(text.toStdString());
    return value && *value >= 1 && *value <= kRangeEntries;
}

QFont PixelFont(const QStringList& families, int pixels, bool bold = false)
{
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Ask for the faces the layout was drawn with; fontconfig supplies the nearest it has.
QFont WindowFont(int pixels = 11)
{
    return PixelFont({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans")}, pixels);
}

QFont FixedFont(int pixels)
{
    return PixelFont({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")}, pixels,
                     true);
}

bool IsOperatorInput(QEvent::Type type)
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
QString AnyCase(const char* suffix)
{
    QString pattern = QStringLiteral("*.");
    for (const QChar c : QString::fromLatin1(suffix)) {
        pattern += QLatin1Char('[') + c.toUpper() + c.toLower() + QLatin1Char(']');
    }
    return pattern;
}

} // namespace

TForm4::TForm4(mmp::BluetoothStack* stack, mmp::BTTimings timings)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_mainThread(this)
{
    ui.setupUi(this);
    setFixedSize(676, 469);
    // Where no window manager places the window, it opens where it asks to be.
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                    screen()->availableGeometry()));
    ApplyFonts();
    ui.Button1->setProperty("Tag", 0);
    InitActionsConnections();
    FormCreate(stack, timings);
}

TForm4::~TForm4()
{
    FormClose();
}

void TForm4::AttachWindows(TForm5* searchPrompt, TForm7* progress, TForm8* wait)
{
    m_form5 = searchPrompt;
    m_form7 = progress;
    m_form8 = wait;
    for (QWidget* window : {static_cast<QWidget*>(m_form5), static_cast<QWidget*>(m_form7),
                            static_cast<QWidget*>(m_form8)}) {
        window->setFont(font());
    }
    connect(m_form5, &TForm5::cancelSearch, this, Guard([this] {
                if (m_bt) {
                    m_bt->CancelSearch();
                }
            }));
}

void TForm4::ApplyFonts()
{
    setFont(WindowFont());
    QFont brand = WindowFont(16);
    brand.setBold(true);
    brand.setItalic(true);
    ui.Label7->setFont(brand);
    ui.Label7->setStyleSheet(QStringLiteral("color: red"));
    ui.Label11->setText(kWebAddress + QLatin1Char(' '));
    ui.Label12->setText(kMailAddress + QLatin1Char(' '));
    for (QLabel* link : {ui.Label11, ui.Label12}) {
        QFont underlined = WindowFont();
        underlined.setItalic(true);
        underlined.setUnderline(true);
        link->setFont(underlined);
        link->setStyleSheet(QStringLiteral("color: blue"));
        link->setCursor(Qt::PointingHandCursor);
        link->installEventFilter(this);
    }
    for (QWidget* w : {static_cast<QWidget*>(ui.Edit1), static_cast<QWidget*>(ui.Edit2),
                       static_cast<QWidget*>(ui.Edit3), static_cast<QWidget*>(ui.Edit4),
                       static_cast<QWidget*>(ui.ComboBox4), static_cast<QWidget*>(ui.ComboBox5),
                       static_cast<QWidget*>(ui.ComboBox6), static_cast<QWidget*>(ui.ComboBox10),
                       static_cast<QWidget*>(ui.StringGrid1)}) {
        w->setFont(FixedFont(12));
    }
    for (QWidget* w :
         {ui.ComboBox1, ui.ComboBox2, ui.ComboBox3, ui.ComboBox7, ui.ComboBox8, ui.ComboBox9}) {
        w->setFont(FixedFont(11));
    }
    // The selectors were laid out for a narrow drop-down button: keep the year readable.
    for (QComboBox* selector : findChildren<QComboBox*>()) {
        selector->setStyleSheet(QStringLiteral("QComboBox { padding: 0px 0px 0px 3px; }"
                                               "QComboBox::drop-down { width: 13px; }"));
    }
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label != ui.Label13) {
            label->adjustSize();
        }
    }
}

void TForm4::InitActionsConnections()
{
    connect(ui.Button1, &QPushButton::clicked, this, Guard([this] { Button1Click(); }));
    connect(ui.Button2, &QPushButton::clicked, this, Guard([this] { Button2Click(); }));
    connect(ui.Button3, &QPushButton::clicked, this, Guard([this] { Button3Click(); }));
    connect(ui.Button4, &QPushButton::clicked, this, Guard([this] { Button4Click(); }));
    connect(ui.Button5, &QPushButton::clicked, this, Guard([this] { Button5Click(); }));
    connect(ui.Button6, &QPushButton::clicked, this, Guard([this] { Button6Click(); }));
    connect(ui.Button7, &QPushButton::clicked, this, Guard([this] { Button7Click(); }));
    connect(ui.Button8, &QPushButton::clicked, this, Guard([this] { Button8Click(); }));
    for (QComboBox* selector :
         {ui.ComboBox1, ui.ComboBox2, ui.ComboBox3, ui.ComboBox4, ui.ComboBox5, ui.ComboBox6,
          ui.ComboBox7, ui.ComboBox8, ui.ComboBox9}) {
        connect(selector, &QComboBox::activated, this,
                Guard([this, selector] { ComboBox4Change(selector); }));
    }
    connect(ui.ComboBox10, &QComboBox::activated, this, Guard([this] { ComboBox10Click(); }));
    for (QLineEdit* edit : {ui.Edit1, ui.Edit3}) {
        edit->installEventFilter(this);
        new InputFilter(edit,
                        [this](const QString& text, QChar& key) { Edit1KeyPress(text, key); });
    }
    new InputFilter(ui.Edit4, {}); // one line of text for the meter: no breaks, no controls
    ui.StringGrid1->drawCell = [this](QPainter& painter, int column, int row, const QRect& rect) {
        StringGrid1DrawCell(painter, column, row, rect);
    };
    ui.StringGrid1->keyPress = [this](const QString& text, QChar& key) {
        StringGrid1KeyPress(text, key);
    };
    ui.StringGrid1->cellClick = [this] { StringGrid1Click(); };
    ui.StringGrid1->mayEdit = [this](int column, int row) {
        return (row - 1) * kRangeColumns + (column - 1) <= ActiveIndex();
    };
}

bool TForm4::eventFilter(QObject* watched, QEvent* event)
{
    if (m_closing && IsOperatorInput(event->type()) && watched->isWidgetType()) {
        const QWidget* window = static_cast<QWidget*>(watched)->window();
        if (window == this || window == m_form5 || window == m_form7 || window == m_form8) {
            return true;
        }
    }
    if (watched == ui.Label11 && event->type() == QEvent::MouseButtonRelease) {
        Guard([this] { Label11Click(); })();
        return true;
    }
    if (watched == ui.Label12 && event->type() == QEvent::MouseButtonRelease) {
        Guard([this] { Label12Click(); })();
        return true;
    }
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit != nullptr && (edit == ui.Edit1 || edit == ui.Edit3) &&
        event->type() == QEvent::FocusOut) {
        Guard([this, edit] { Edit1Exit(edit); })();
    }
    return QWidget::eventFilter(watched, event);
}

void TForm4::FormCreate(mmp::BluetoothStack* stack, mmp::BTTimings timings)
{
    setWindowIcon(QApplication::windowIcon());

    // Grid headings.
    for (int i = 0; i < kRangeColumns; ++i) {
        ui.StringGrid1->setCellText(i + 1, 0, QString::number(i % 10));
    }
    for (int i = 0; i < 9; ++i) {
        ui.StringGrid1->setCellText(0, i + 1, QString::number(i * 20));
    }

    // Selectors, in the order the day lists need them.
    const QDate today = QDate::currentDate();
    for (int year = 2000; year <= today.year(); ++year) {
        for (QComboBox* selector : {ui.ComboBox1, ui.ComboBox4, ui.ComboBox7}) {
            selector->addItem(QString::number(year));
        }
    }
    for (QComboBox* selector : {ui.ComboBox1, ui.ComboBox4, ui.ComboBox7}) {
        selector->setCurrentIndex(selector->count() - 1);
    }
    for (int month = 1; month <= 12; ++month) {
        for (QComboBox* selector : {ui.ComboBox2, ui.ComboBox5, ui.ComboBox8}) {
            selector->addItem(QString::number(month));
        }
    }
    for (int count = 1; count <= kRangeEntries; ++count) {
        ui.ComboBox10->addItem(QString::number(count));
    }
    ui.ComboBox10->setCurrentIndex(0);
    for (QComboBox* selector : {ui.ComboBox2, ui.ComboBox5, ui.ComboBox8}) {
        selector->setCurrentIndex(today.month() - 1);
    }
    AdjustDayList(ui.ComboBox1, ui.ComboBox2, ui.ComboBox3);
    AdjustDayList(ui.ComboBox4, ui.ComboBox5, ui.ComboBox6);
    AdjustDayList(ui.ComboBox7, ui.ComboBox8, ui.ComboBox9);
    for (QComboBox* selector : {ui.ComboBox3, ui.ComboBox6, ui.ComboBox9}) {
        selector->setCurrentIndex(today.day() - 1);
    }
    ui.Edit1->setText(QStringLiteral("0"));

    SetLook(false);

    if (stack != nullptr) {
        m_bt = std::make_unique<mmp::BT>(*this, m_mainThread, *stack, timings);
        m_bt->Resume();
    }
}

void TForm4::closeEvent(QCloseEvent* event)
{
    Guard([this] { FormClose(); })();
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
    m_bt->Shutdown();
    m_bt.reset();
}

void TForm4::SetLook(bool connected)
{
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui.Edit1,     ui.CheckBox1,  ui.Edit3,     ui.ComboBox1, ui.ComboBox2, ui.ComboBox3,
             ui.ComboBox4, ui.ComboBox5,  ui.ComboBox6, ui.ComboBox7, ui.ComboBox8, ui.ComboBox9,
             ui.Edit4,     ui.ComboBox10, ui.Button5,   ui.Button7,   ui.Button8,   ui.StringGrid1,
             ui.Button2,   ui.Button3,    ui.Button6}) {
        w->setEnabled(connected);
    }
    ui.Button1->setText(connected ? QStringLiteral("Disconnect")
                                  : QStringLiteral("Search and connect"));
    ui.Button1->setProperty("Tag", connected ? 1 : 0);
    ui.Label13->setText(connected
                            ? QStringLiteral("Till disconnect, do not push any key on the device")
                            : QString());
    ui.Label13->adjustSize();
}

int TForm4::ActiveIndex() const
{
    return ui.ComboBox10->currentIndex();
}

void TForm4::ShowException(const QString& message)
{
    Application::ShowException(message, this);
}

// ---- Buttons --------------------------------------------------------------------------

void TForm4::Button1Click()
{
    if (!m_bt) {
        return;
    }
    if (ui.Button1->property("Tag").toInt() == 0) {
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
    const QString path = ChooseFile(FileDialog::OpenData);
    if (path.isEmpty()) {
        return;
    }
    mmp::DataFileCheck check = mmp::CheckDataFile(std::filesystem::path(path.toStdString()));
    if (!check.ok()) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Invalid INHX32 file"));
        return;
    }
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("Confirm upload"),
                        QStringLiteral("Data file: ") + path, QMessageBox::Yes | QMessageBox::No);
    if (confirm.exec() != QMessageBox::Yes) {
        return; // the list goes with check
    }
    if (m_form7 != nullptr) {
        m_form7->ui.Label1->setText(QStringLiteral("Uploading file: ") + path);
        m_form7->ui.Label1->adjustSize();
    }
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
    for (int k = 0; k <= ActiveIndex() && k < kRangeEntries; ++k) {
        ui.StringGrid1->setCellText(EntryColumn(k), EntryRow(k), QString::number(k + 1));
    }
}

void TForm4::Button6Click()
{
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("Confirm"),
                        QStringLiteral("Restore to the first parameters set?"),
                        QMessageBox::Yes | QMessageBox::No);
    if (confirm.exec() == QMessageBox::Yes && m_bt) {
        m_bt->RequestRevert();
    }
}

void TForm4::Button7Click()
{
    const QString path = ChooseFile(FileDialog::SaveTemplate);
    if (path.isEmpty()) {
        return;
    }
    mmp::RangeTemplate tpl;
    tpl.selectedIndex = ActiveIndex();
    for (int row = 1; row <= mmp::kTemplateRows; ++row) {
        for (int column = 0; column < mmp::kTemplateColumns; ++column) {
            tpl.cell(column, row) = ui.StringGrid1->cellText(column, row).toStdString();
        }
    }
    mmp::SaveRangeTemplate(std::filesystem::path(path.toStdString()), tpl);
}

void TForm4::Button8Click()
{
    const QString path = ChooseFile(FileDialog::OpenTemplate);
    if (path.isEmpty()) {
        return;
    }
    // Read and convert the whole file first: a bad first line changes nothing.
    const mmp::RangeTemplate tpl =
        mmp::LoadRangeTemplate(std::filesystem::path(path.toStdString()));
    const bool inRange = tpl.selectedIndex >= 0 && tpl.selectedIndex < kRangeEntries;
    ui.ComboBox10->setCurrentIndex(inRange ? tpl.selectedIndex : -1);
    for (int row = 1; row <= mmp::kTemplateRows; ++row) {
        for (int column = 0; column < mmp::kTemplateColumns; ++column) {
            ui.StringGrid1->setCellText(column, row, QString::fromStdString(tpl.cell(column, row)));
        }
    }
    ui.StringGrid1->viewport()->update();
}

QString TForm4::ChooseFile(FileDialog kind)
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
    dialog.setNameFilter(QString::fromLatin1(look.filter).arg(AnyCase(look.suffix)));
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

void TForm4::AdjustDayList(QComboBox* year, QComboBox* month, QComboBox* day)
{
    // The selection is tracked here: Qt moves it by itself when items come and go.
    int selected = day->currentIndex();
    const int february = year->currentIndex() >= 0 && year->currentIndex() % 4 == 0 ? 29 : 28;
    const auto fill = [day](int length) {
        while (day->count() < length) {
            day->addItem(QString::number(day->count() + 1));
        }
    };
    const auto cut = [day, &selected](int length) {
        while (day->count() > length) {
            day->removeItem(day->count() - 1);
        }
        if (selected >= length) {
            selected = -1;
        }
    };
    switch (month->currentIndex()) {
    case -1:
        break;
    case 1:
        fill(february);
        cut(february);
        break;
    case 3:
    case 5:
    case 8:
    case 10:
        fill(30);
        cut(30);
        break;
    default:
        fill(31);
        break;
    }
    day->setCurrentIndex(selected >= 0 && selected < day->count() ? selected : day->count() - 1);
}

void TForm4::ComboBox4Change(QComboBox* selector)
{
    const std::array<std::array<QComboBox*, 3>, 3> dates{{
        {ui.ComboBox1, ui.ComboBox2, ui.ComboBox3},
        {ui.ComboBox4, ui.ComboBox5, ui.ComboBox6},
        {ui.ComboBox7, ui.ComboBox8, ui.ComboBox9},
    }};
    for (const auto& date : dates) {
        if (selector == date[0] || selector == date[1]) {
            AdjustDayList(date[0], date[1], date[2]);
        }
    }
}

void TForm4::SetDateTriple(QComboBox* year, QComboBox* month, QComboBox* day, std::uint8_t y,
                           std::uint8_t m, std::uint8_t d)
{
    const auto select = [](QComboBox* selector, int index) {
        selector->setCurrentIndex(index < selector->count() ? index : selector->count() - 1);
    };
    select(year, y);
    select(month, m);
    AdjustDayList(year, month, day);
    select(day, d);
}

void TForm4::GetDateTriple(QComboBox* year, QComboBox* month, QComboBox* day,
                           std::array<std::uint8_t, 3>& date) const
{
    date[0] = static_cast<std::uint8_t>(year->currentIndex());
    date[1] = static_cast<std::uint8_t>(month->currentIndex());
    date[2] = static_cast<std::uint8_t>(day->currentIndex());
}

void TForm4::Edit1Exit(QLineEdit* edit)
{
    try {
        const std::int32_t value = ToInt(edit->text());
        if (value > 65535) {
            edit->setText(QStringLiteral("65535"));
        } else if (value < 0) {
            edit->setText(QStringLiteral("0")); // only a paste brings a sign in
        }
    } catch (const mmp::ConversionError&) {
        edit->setText(QStringLiteral("0"));
    }
}

void TForm4::Edit1KeyPress(const QString& text, QChar& key)
{
    if (key.unicode() < 32 || key.unicode() == 127) {
        return;
    }
    if (key < QLatin1Char('0') || key > QLatin1Char('9') || text.size() >= 6) {
        key = QChar();
    }
}

void TForm4::ShowParameters(mmp::ParamBlock& rec)
{
    ui.Edit1->setText(QString::number(static_cast<std::uint16_t>(rec.SerialNo)));
    std::int32_t usage = rec.UsageCount[0] << 16 | rec.UsageCount[1] << 8 | rec.UsageCount[2];
    if (usage >= 0x800000) {
        usage -= 0x1000000;
    }
    ui.Edit2->setText(QString::number(usage));
    ui.Edit3->setText(QString::number(static_cast<std::uint16_t>(rec.CalibrationCoefficient)));
    ui.CheckBox1->setChecked(rec.PrintoutFlag == 0xFF);
    const auto* info = reinterpret_cast<const char*>(rec.InfoText.data());
    ui.Edit4->setText(QString::fromStdString(
        mmp::AnsiToUtf8(std::string_view(info, strnlen(info, rec.InfoText.size())))));

    // An unset date becomes today's date, in the record itself too.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    for (auto* date : {&rec.ManufactureDate, &rec.CharacteristicsDate, &rec.ServiceDate}) {
        if ((*date)[0] == 0 && (*date)[1] == 0 && (*date)[2] == 0) {
            *date = {static_cast<std::uint8_t>((today.year() + 48) % 256),
                     static_cast<std::uint8_t>(today.month() - 1),
                     static_cast<std::uint8_t>(today.day() - 1)};
        }
    }
    SetDateTriple(ui.ComboBox1, ui.ComboBox2, ui.ComboBox3, rec.ManufactureDate[0],
                  rec.ManufactureDate[1], rec.ManufactureDate[2]);
    SetDateTriple(ui.ComboBox4, ui.ComboBox5, ui.ComboBox6, rec.CharacteristicsDate[0],
                  rec.CharacteristicsDate[1], rec.CharacteristicsDate[2]);
    SetDateTriple(ui.ComboBox7, ui.ComboBox8, ui.ComboBox9, rec.ServiceDate[0], rec.ServiceDate[1],
                  rec.ServiceDate[2]);
    ui.ComboBox10->setCurrentIndex(rec.ActiveRangeCount < kRangeEntries ? rec.ActiveRangeCount - 1
                                                                        : kRangeEntries - 1);
    for (int k = 0; k < kRangeEntries; ++k) {
        ui.StringGrid1->setCellText(EntryColumn(k), EntryRow(k),
                                    QString::number(rec.RangeMap[static_cast<std::size_t>(k)]));
    }
    ui.StringGrid1->viewport()->update();
}

void TForm4::CollectParameters(mmp::ParamBlock& rec)
{
    // A text that still fails to convert leaves its field as the record held it: the exit
    // rule and the grid check keep this from happening, and no made-up value is ever sent.
    const auto convert = [](const QString& text, auto&& store) {
        try {
            store(ToInt(text));
        } catch (const mmp::ConversionError&) {
        }
    };
    convert(ui.Edit2->text(), [&rec](std::int32_t value) {
        rec.UsageCount = {static_cast<std::uint8_t>(value >> 16),
                          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    });
    convert(ui.Edit1->text(),
            [&rec](std::int32_t value) { rec.SerialNo = static_cast<std::uint16_t>(value); });
    convert(ui.Edit3->text(), [&rec](std::int32_t value) {
        rec.CalibrationCoefficient = static_cast<std::uint16_t>(value);
    });
    rec.PrintoutFlag = ui.CheckBox1->isChecked() ? 0xFF : 0x00;
    rec.Reserved.fill(0);
    const std::string info = mmp::Utf8ToAnsi(ui.Edit4->text().toStdString());
    rec.InfoText.fill(0);
    std::memcpy(rec.InfoText.data(), info.data(), std::min(info.size(), rec.InfoText.size()));
    GetDateTriple(ui.ComboBox1, ui.ComboBox2, ui.ComboBox3, rec.ManufactureDate);
    GetDateTriple(ui.ComboBox4, ui.ComboBox5, ui.ComboBox6, rec.CharacteristicsDate);
    GetDateTriple(ui.ComboBox7, ui.ComboBox8, ui.ComboBox9, rec.ServiceDate);
    rec.ActiveRangeCount = static_cast<std::uint8_t>(ActiveIndex() + 1);
    for (int k = 0; k <= ActiveIndex() && k < kRangeEntries; ++k) {
        convert(ui.StringGrid1->cellText(EntryColumn(k), EntryRow(k)),
                [&rec, k](std::int32_t value) {
                    rec.RangeMap[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value);
                });
    }
}

// ---- Range grid -----------------------------------------------------------------------

void TForm4::StringGrid1DrawCell(QPainter& painter, int column, int row, const QRect& rect)
{
    const QPalette& palette = ui.StringGrid1->palette();
    const auto textRect = [&](const QColor& brush, const QColor& pen, const QString& text) {
        painter.fillRect(rect, brush);
        painter.setClipRect(rect);
        painter.setFont(ui.StringGrid1->font());
        painter.setPen(pen);
        const QFontMetrics metrics(painter.font());
        // Only what can show is laid out: every glyph is at least a pixel wide, so no more
        // characters than the cell has pixels reach it. A loaded template line of a megabyte
        // would otherwise cost a fraction of a second on every repaint.
        painter.drawText(QPoint(rect.left() + 2, rect.top() + 2 + metrics.ascent()),
                         text.left(rect.width()));
    };
    const QColor windowText = palette.color(QPalette::WindowText);
    if (column == 0 || row == 0) {
        textRect(palette.color(QPalette::Button), windowText,
                 ui.StringGrid1->cellText(column, row));
        return;
    }
    const int k = (row - 1) * kRangeColumns + (column - 1);
    const QColor background = palette.color(QPalette::Base);
    if (k > ActiveIndex()) {
        textRect(background, QColor(128, 128, 128), QStringLiteral("N/A"));
        return;
    }
    const QString text = ui.StringGrid1->cellText(column, row);
    textRect(background, !text.isEmpty() && !IsValidRange(text) ? QColor(Qt::red) : windowText,
             text);
}

void TForm4::StringGrid1KeyPress(const QString& text, QChar& key)
{
    const std::string ansi = mmp::Utf8ToAnsi(QString(key).toStdString());
    const auto first = static_cast<unsigned char>(ansi.empty() ? 0 : ansi.front());
    if (first < 32 || first == 127) {
        return;
    }
    if (key < QLatin1Char('0') || key > QLatin1Char('9') || text.size() >= 4) {
        key = QChar();
    }
}

void TForm4::StringGrid1Click()
{
    StringGrid& grid = *ui.StringGrid1;
    const int k = (grid.currentRow() - 1) * kRangeColumns + (grid.currentColumn() - 1);
    if (k > ActiveIndex()) {
        grid.setEditingEnabled(false);
        return;
    }
    grid.setEditingEnabled(true);
    grid.showEditor();
}

void TForm4::ComboBox10Click()
{
    ui.StringGrid1->viewport()->repaint();
}

bool TForm4::CheckRangeGrid()
{
    StringGrid& grid = *ui.StringGrid1;
    for (int k = 0; k <= ActiveIndex() && k < kRangeEntries; ++k) {
        if (IsValidRange(grid.cellText(EntryColumn(k), EntryRow(k)))) {
            continue;
        }
        grid.setCurrentCell(EntryRow(k), grid.currentColumn());
        grid.setCurrentCell(EntryRow(k), EntryColumn(k));
        grid.setFocus();
        return false;
    }
    return true;
}

// ---- Notifications --------------------------------------------------------------------

void TForm4::ShowSearching()
{
    if (m_form5 != nullptr) {
        m_form5->ui.Button4->setEnabled(true);
        m_form5->setWindowTitle(QStringLiteral("Searching...."));
        m_form5->show();
    }
    setEnabled(false);
}

void TForm4::HideSearching()
{
    if (m_form5 != nullptr) {
        m_form5->setResult(QDialog::Rejected);
        m_form5->hide();
    }
    setEnabled(true);
    activateWindow();
    setFocus();
}

void TForm4::ReportNoRadio()
{
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QStringLiteral("BT module not enabled or not installed"));
}

void TForm4::ShowConnecting()
{
    setEnabled(false);
    if (m_form8 != nullptr) {
        m_form8->show();
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TForm4::HideConnecting()
{
    setEnabled(true);
    if (m_form8 != nullptr) {
        m_form8->hide();
    }
    while (QApplication::overrideCursor() != nullptr) {
        QApplication::restoreOverrideCursor();
    }
}

void TForm4::EnterConnectedView()
{
    SetLook(true);
}

void TForm4::EnterDisconnectedView()
{
    SetLook(false);
}

void TForm4::ReportLinkLost()
{
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QStringLiteral("Connection lost or unrecoverable transmission error."));
}

void TForm4::BeginUploadProgress(std::size_t recordCount)
{
    SetLook(false);
    if (m_form7 != nullptr) {
        m_form7->ui.ProgressBar1->setMaximum(static_cast<int>(recordCount));
        m_form7->ui.ProgressBar1->setValue(0);
        m_form7->show();
    }
}

void TForm4::StepUploadProgress()
{
    if (m_form7 != nullptr) {
        m_form7->ui.ProgressBar1->setValue(m_form7->ui.ProgressBar1->value() + 1);
    }
}

void TForm4::EndUploadProgress()
{
    if (m_form7 != nullptr) {
        m_form7->hide();
    }
    SetLook(true);
}

void TForm4::LampIdle()
{
    ui.Shape1->setColor(QColor(0, 0, 255));
}

void TForm4::LampBusy()
{
    ui.Shape1->setColor(QColor(0, 255, 0));
}

void TForm4::LampOff()
{
    ui.Shape1->setColor(palette().color(QPalette::Disabled, QPalette::WindowText));
}
