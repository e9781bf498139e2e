#include "historywindow.h"

#include "application.h"
#include "eventcomparison.h"
#include "historysetting.h"
#include "historytexts.h"
#include "ui_historywindow.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QWindow>
#include <algorithm>

namespace {

using HistoryTexts::eventName;
using HistoryTexts::localTime;
using HistoryTexts::utcTime;

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

constexpr int kIndexRole = Qt::UserRole;

} // namespace

HistoryWindow::HistoryWindow(QWidget* mainWindow)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      m_ui(std::make_unique<Ui::HistoryWindow>()), m_mainWindow(mainWindow)
{
    m_ui->setupUi(this);
    setWindowIcon(mainWindow->windowIcon());
    // The program ends with its main window, and this one goes with it.
    setAttribute(Qt::WA_QuitOnClose, false);
    mainWindow->installEventFilter(this);
    for (QTreeWidget* list : {m_ui->MeterList, m_ui->EventList, m_ui->ComparisonList}) {
        list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        list->header()->setStretchLastSection(true);
    }
    m_ui->Panes->setStretchFactor(1, 1);
    m_ui->Panes->setSizes({330, 530});
    m_ui->EventPanes->setSizes({300, 240});
    m_ui->SharedUri->setText(HistorySetting::sharedUri());
    // The answer comes on the reader's thread and is shown on the window's; the reader ends
    // before the window does, and an answer already on its way goes with the window.
    m_reader = std::make_unique<HistoryReader>([this](HistoryAnswer answer) {
        QMetaObject::invokeMethod(
            this,
            [this, answer = std::make_shared<const HistoryAnswer>(std::move(answer))] {
                Application::runHandler(this, [this, &answer] { take(*answer); });
            },
            Qt::QueuedConnection);
    });
    connectSignals();
    setEditorAvailable(false);
}

HistoryWindow::~HistoryWindow()
{
    m_reader.reset();
}

void HistoryWindow::connectSignals()
{
    const auto handled = [this](void (HistoryWindow::*handler)()) {
        return [this, handler] {
            Application::runHandler(this, [this, handler] { (this->*handler)(); });
        };
    };
    connect(m_ui->CloseButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_ui->RefreshButton, &QPushButton::clicked, this, handled(&HistoryWindow::refresh));
    connect(m_ui->UseUriButton, &QPushButton::clicked, this, handled(&HistoryWindow::useSharedUri));
    connect(m_ui->SharedUri, &QLineEdit::returnPressed, this,
            handled(&HistoryWindow::useSharedUri));
    connect(m_ui->MeterList, &QTreeWidget::itemSelectionChanged, this,
            handled(&HistoryWindow::askForEvents));
    connect(m_ui->EventList, &QTreeWidget::itemSelectionChanged, this,
            handled(&HistoryWindow::showComparison));
    connect(m_ui->OnlyDifferences, &QCheckBox::toggled, this, handled(&HistoryWindow::showFields));
    connect(m_ui->LoadButton, &QPushButton::clicked, this, handled(&HistoryWindow::loadIntoEditor));
}

bool HistoryWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_mainWindow && event->type() == QEvent::Hide && !m_mainWindow->isVisible()) {
        close();
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryWindow::keyPressEvent(QKeyEvent* event)
{
    // As a dialog's Escape: what no control of the window took closes it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HistoryWindow::showEvent(QShowEvent* event)
{
    // Transient for the main window without being its child: a child window would be disabled
    // with it while the worker searches or connects, and the history is worth reading then. X
    // gets WM_TRANSIENT_FOR for a dialog's type only (Qt's xcb isTransient), hence Qt::Dialog.
    if (m_mainWindow && m_mainWindow->windowHandle() != nullptr && windowHandle() != nullptr) {
        windowHandle()->setTransientParent(m_mainWindow->windowHandle());
        if (!m_placed) {
            placeBesideMainWindow();
        }
    }
    QWidget::showEvent(event);
    refresh();
}

void HistoryWindow::placeBesideMainWindow()
{
    // Beside the main window where the screen has room for the lists, so that a record loaded
    // into the editor, and "Send parameters", stay in sight; else where the window manager
    // puts a transient window (over its parent, usually).
    m_placed = true;
    const QRect main = m_mainWindow->frameGeometry();
    const QRect screen = m_mainWindow->screen()->availableGeometry();
    constexpr int kGap = 8;
    constexpr int kNarrowest = 560;
    constexpr int kSideBySide = 800;
    const int frame = frameGeometry().width() - geometry().width();
    const int right = screen.right() - main.right() - kGap - frame;
    const int left = main.left() - screen.left() - kGap - frame;
    if (std::max(right, left) < kNarrowest) {
        return;
    }
    const int width = std::min(this->width(), std::max(right, left));
    const int height = std::min(this->height(), screen.height() - 40);
    const int x = right >= left ? main.right() + kGap : main.left() - kGap - frame - width;
    const int y = std::clamp(main.top(), screen.top(), screen.bottom() - height);
    setGeometry(x, y, width, height);
    // Too narrow for the meters beside the events: the meters above them.
    if (width < kSideBySide) {
        m_ui->Panes->setOrientation(Qt::Vertical);
        m_ui->Panes->setSizes({height / 5, height - height / 5});
    }
}

void HistoryWindow::setEditorAvailable(bool available)
{
    m_editorAvailable = available;
    updateLoadButton();
}

void HistoryWindow::sayStore(const QString& text, bool trouble)
{
    m_ui->StoreLabel->setText(text);
    QPalette palette = m_ui->StoreLabel->palette();
    palette.setColor(QPalette::WindowText,
                     trouble ? QColor(170, 0, 0) : this->palette().color(QPalette::WindowText));
    m_ui->StoreLabel->setPalette(palette);
}

void HistoryWindow::useSharedUri()
{
    if (const auto refused = HistorySetting::setSharedUri(m_ui->SharedUri->text())) {
        sayStore(*refused, true);
        return;
    }
    m_ui->SharedUri->setText(HistorySetting::sharedUri());
    emit storeChanged();
    refresh();
}

void HistoryWindow::refresh()
{
    m_location = HistorySetting::location();
    m_metersWanted = true;
    sayStore(QStringLiteral("Reading the service history\u2026"), false);
    std::string chosen;
    if (QTreeWidgetItem* item = m_ui->MeterList->currentItem()) {
        chosen = item->text(1).toStdString();
    }
    ask(chosen);
}

void HistoryWindow::askForEvents()
{
    const QList<QTreeWidgetItem*> chosen = m_ui->MeterList->selectedItems();
    ask(chosen.isEmpty() ? std::string() : chosen.front()->text(1).toStdString());
}

void HistoryWindow::ask(const std::string& address)
{
    m_reader->ask({.number = ++m_asked,
                   .location = m_location,
                   .meters = m_metersWanted,
                   .address = address});
}

void HistoryWindow::take(const HistoryAnswer& answer)
{
    if (answer.number != m_asked) {
        return; // the operator has moved on: the newer question's answer follows
    }
    if (!answer.trouble.empty()) {
        sayStore(QStringLiteral("History unavailable: %1").arg(fromStd(answer.trouble)), true);
    } else {
        QString where = QStringLiteral("Kept in %1").arg(fromStd(answer.store));
        if (HistorySetting::environmentChooses()) {
            where += QStringLiteral(" (chosen by MMP_HISTORY, which wins over the setting)");
        }
        sayStore(where, false);
    }
    if (answer.meters) {
        m_metersWanted = false;
        m_meters = answer.meterList;
        listMeters(answer.address);
    }
    m_events = answer.events;
    listEvents();
}

void HistoryWindow::listMeters(const std::string& chosen)
{
    const QSignalBlocker quiet(m_ui->MeterList);
    m_ui->MeterList->clear();
    for (std::size_t i = 0; i < m_meters.size(); ++i) {
        const mmp::HistoryMeter& meter = m_meters[i];
        auto* item = new QTreeWidgetItem(m_ui->MeterList,
                                         {HistoryTexts::serial(meter.serial),
                                          fromStd(meter.address), localTime(meter.lastSeen)});
        item->setData(0, kIndexRole, static_cast<qulonglong>(i));
        item->setToolTip(2, QStringLiteral("UTC: ") + utcTime(meter.lastSeen));
        if (meter.address == chosen) {
            m_ui->MeterList->setCurrentItem(item);
            item->setSelected(true);
        }
    }
}

void HistoryWindow::listEvents()
{
    const QSignalBlocker quiet(m_ui->EventList);
    m_ui->EventList->clear();
    // The newest first: the operator looks for the last change.
    for (std::size_t i = m_events.size(); i-- > 0;) {
        const mmp::HistoryEvent& event = m_events[i];
        auto* item = new QTreeWidgetItem(m_ui->EventList,
                                         {localTime(event.time), HistoryTexts::kind(event),
                                          fromStd(event.station), fromStd(event.operatorName),
                                          HistoryTexts::outcome(event)});
        item->setData(0, kIndexRole, static_cast<qulonglong>(i));
        item->setToolTip(0, QStringLiteral("UTC: ") + utcTime(event.time));
        if (event.kind == mmp::HistoryKind::Upload) {
            item->setToolTip(4, QStringLiteral("%1\nSHA-256: %2")
                                    .arg(fromStd(event.file), fromStd(event.fileSha256)));
        }
    }
    if (QTreeWidgetItem* newest = m_ui->EventList->topLevelItem(0)) {
        m_ui->EventList->setCurrentItem(newest);
        newest->setSelected(true);
    }
    showComparison();
}

std::vector<const mmp::HistoryEvent*> HistoryWindow::chosenEvents() const
{
    std::vector<std::size_t> indices;
    for (const QTreeWidgetItem* item : m_ui->EventList->selectedItems()) {
        indices.push_back(item->data(0, kIndexRole).toULongLong());
    }
    std::sort(indices.begin(), indices.end());
    std::vector<const mmp::HistoryEvent*> events;
    for (const std::size_t i : indices) {
        events.push_back(&m_events[i]);
    }
    return events;
}

void HistoryWindow::showComparison()
{
    EventComparison shown = EventComparison::of(m_events, chosenEvents());
    m_fields = std::move(shown.fields);
    m_ui->ComparedLabel->setText(shown.caption);
    showFields();
    updateLoadButton();
}

void HistoryWindow::showFields()
{
    const bool onlyDifferences = m_ui->OnlyDifferences->isChecked();
    m_ui->ComparisonList->clear();
    QFont marked = m_ui->ComparisonList->font();
    marked.setBold(true);
    const QBrush tint(QColor(255, 240, 180));
    for (const RecordComparison::Field& field : m_fields) {
        if (onlyDifferences && !field.differs) {
            continue;
        }
        auto* item =
            new QTreeWidgetItem(m_ui->ComparisonList, {field.name, field.earlier, field.later});
        if (field.differs && !onlyDifferences) {
            for (int column = 0; column < 3; ++column) {
                item->setFont(column, marked);
                item->setBackground(column, tint);
            }
        }
    }
    if (onlyDifferences && !m_fields.isEmpty() &&
        RecordComparison::differences(m_fields).isEmpty()) {
        new QTreeWidgetItem(m_ui->ComparisonList, {QStringLiteral("The records are the same")});
    }
}

void HistoryWindow::updateLoadButton()
{
    const std::vector<const mmp::HistoryEvent*> chosen = chosenEvents();
    const bool oneRecord = chosen.size() == 1 && chosen.front()->record;
    m_ui->LoadButton->setEnabled(m_editorAvailable && oneRecord);
    if (!m_editorAvailable) {
        m_ui->LoadButton->setToolTip(QStringLiteral(
            "Connect a meter first: the editor takes a record only while a meter is connected"));
    } else if (!oneRecord) {
        m_ui->LoadButton->setToolTip(QStringLiteral("Choose one event that holds a record"));
    } else {
        m_ui->LoadButton->setToolTip(QStringLiteral(
            "Puts this record into the editor; \u201CSend parameters\u201D sends it to the meter"));
    }
}

void HistoryWindow::loadIntoEditor()
{
    const std::vector<const mmp::HistoryEvent*> chosen = chosenEvents();
    if (!m_editorAvailable || chosen.size() != 1 || !chosen.front()->record) {
        return;
    }
    const mmp::HistoryEvent& event = *chosen.front();
    emit loadRequested(mmp::FromWireBytes(*event.record), eventName(event));
}
