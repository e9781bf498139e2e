// The main window's part of the service history: the results it keeps, and the "History…"
// command with its window.
#include "application.h"
#include "historykeeper.h"
#include "historywindow.h"
#include "mainform.h"

#include <QEvent>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

struct TForm4::History : QObject
{
    HistoryKeeper keeper;
    QToolButton* button = nullptr;
    std::unique_ptr<HistoryWindow> window;

    // The window's first paint: the history opens once the operator sees the window, not on
    // the way to it, as nothing the window first shows comes from the history.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, &keeper, &HistoryKeeper::open);
        }
        return false;
    }
};

void TForm4::HistoryDeleter::operator()(History* history) const
{
    delete history;
}

namespace {

bool editorTakesRecord(const QPushButton& button1, const QWidget& editor)
{
    return button1.property("Tag").toInt() == 1 && editor.isEnabled();
}

} // namespace

void TForm4::setUpHistory()
{
    m_history.reset(new History);
    installEventFilter(m_history.get());
    // The command sits at the end of the status line, the window's own strip below the
    // layout: no control of the layout moves or changes, and it takes no place in the tab
    // order (Ctrl+H is the keyboard's way).
    auto* button = new QToolButton(m_ui.StatusLine);
    m_history->button = button;
    button->setObjectName(QStringLiteral("HistoryButton"));
    button->setText(QStringLiteral("History\u2026"));
    button->setToolTip(QStringLiteral("Service history of the meters (Ctrl+H)"));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(12, 12));
    m_ui.StatusLine->placeAtEnd(*button);

    const auto showHistory = [this] {
        Application::runHandler(this, [this] {
            if (!m_history->window) {
                m_history->window = std::make_unique<HistoryWindow>(this);
                m_history->window->setEditorAvailable(
                    editorTakesRecord(*m_ui.Button1, *m_ui.Edit1));
                connect(m_history->window.get(), &HistoryWindow::loadRequested, this,
                        [this](const mmp::ParamBlock& record, const QString& what) {
                            Application::runHandler(this, [&] {
                                // As a read puts a record there; the marks show what differs
                                // from what the meter holds, and "Send parameters" sends it.
                                if (!editorTakesRecord(*m_ui.Button1, *m_ui.Edit1)) {
                                    return;
                                }
                                mmp::ParamBlock shown = record;
                                ShowParameters(shown);
                                m_unsentEdits.refreshMarks();
                                m_ui.StatusLine->loadedIntoEditor(what);
                            });
                        });
                connect(m_history->window.get(), &HistoryWindow::storeChanged, this, [this] {
                    Application::runHandler(this, [this] { m_history->keeper.relocate(); });
                });
            }
            m_history->window->show();
            m_history->window->raise();
            m_history->window->activateWindow();
        });
    };
    connect(button, &QToolButton::clicked, this, showHistory);
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    connect(shortcut, &QShortcut::activated, this, showHistory);

    // Said once, beside the work, never in a box: the meter's work goes on, and the events
    // wait in the spool until the store takes them.
    connect(&m_history->keeper, &HistoryKeeper::setAside, this, [this](const QString& message) {
        Application::runHandler(this, [this, &message] { m_ui.StatusLine->say(message); });
    });
    connect(&m_history->keeper, &HistoryKeeper::unavailable, this, [this](const QString& reason) {
        Application::runHandler(this, [this, &reason] {
            m_ui.StatusLine->historyUnavailable(reason);
            QToolButton& history = *m_history->button;
            history.setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
            history.setToolTip(
                (m_history->keeper.keeping()
                     ? QStringLiteral("History unavailable: %1\nEvents wait in the spool until "
                                      "the store takes them (Ctrl+H)")
                     : QStringLiteral("History unavailable: %1\nNothing is kept until the "
                                      "history is set (Ctrl+H)"))
                    .arg(reason));
            m_ui.StatusLine->placeAtEnd(history);
        });
    });
}

void TForm4::keepResult(const mmp::LinkResult& result)
{
    if (m_history) {
        m_history->keeper.observe(result);
    }
}

void TForm4::keepUploadStart(const QString& path)
{
    if (m_history) {
        m_history->keeper.beginUpload(std::filesystem::path(path.toStdString()));
    }
}

void TForm4::keepUploadProgress(std::optional<std::size_t> started)
{
    if (m_history) {
        m_history->keeper.uploadProgress(started);
    }
}

void TForm4::historyEditorAvailable(bool available)
{
    if (m_history && m_history->window) {
        m_history->window->setEditorAvailable(available);
    }
}
