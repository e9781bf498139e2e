#include "historykeeper.h"

#include "history/historylocation.h"
#include "historysetting.h"

#include <QMetaObject>
#include <QPointer>

HistoryKeeper::HistoryKeeper(QObject* parent) : QObject(parent)
{
}

HistoryKeeper::~HistoryKeeper()
{
    // The recorder writes what waits before it ends; the tap lends it.
    m_tap.reset();
    m_recorder.reset();
}

void HistoryKeeper::open()
{
    if (!m_opened) {
        m_opened = true;
        start(HistorySetting::location());
    }
}

void HistoryKeeper::start(const std::string& location)
{
    m_tap.reset();
    m_recorder.reset();
    m_location = location;
    // From the recorder's thread, or from here: the window hears of it queued, on its own.
    QPointer<HistoryKeeper> self(this);
    auto queued = [self](void (HistoryKeeper::*signal)(const QString&), const QString& text) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, signal, text] {
                if (self) {
                    emit(self->*signal)(text);
                }
            },
            Qt::QueuedConnection);
    };
    auto unavailable = [queued](const std::string& reason) {
        queued(&HistoryKeeper::unavailable, QString::fromStdString(reason));
    };
    // A location that names no history keeps nothing, and says so as an unavailable one.
    try {
        mmp::ResolveHistoryPlace(location);
    } catch (const mmp::HistoryError& error) {
        unavailable(error.what());
        return;
    }
    mmp::HistoryRecorderOptions options;
    options.location = location;
    options.onUnavailable = unavailable;
    options.onSetAside = [queued](std::size_t count, const std::filesystem::path& folder) {
        queued(&HistoryKeeper::setAside,
               QStringLiteral("%1 events of the service history could not be read; kept in %2")
                   .arg(count)
                   .arg(QString::fromStdString(folder.string())));
    };
    m_recorder = std::make_unique<mmp::HistoryRecorder>(std::move(options));
    m_tap = std::make_unique<mmp::HistoryTap>(*m_recorder);
}

void HistoryKeeper::observe(const mmp::LinkResult& result)
{
    open();
    if (m_tap) {
        m_tap->Observe(result);
    }
    switch (result.event) {
    case mmp::LinkEvent::Connected:
        m_linkOpen = true;
        break;
    case mmp::LinkEvent::Disconnected:
    case mmp::LinkEvent::Refused:
    case mmp::LinkEvent::Lost:
        m_linkOpen = false;
        break;
    default:
        break;
    }
    if (!m_linkOpen && m_nextLocation) {
        start(*std::exchange(m_nextLocation, std::nullopt));
    }
}

void HistoryKeeper::beginUpload(const std::filesystem::path& file)
{
    open();
    if (m_tap) {
        m_tap->BeginUpload(file);
    }
}

void HistoryKeeper::uploadProgress(std::optional<std::size_t> started)
{
    open();
    if (!m_tap) {
        return;
    }
    if (started) {
        m_tap->UploadStarted(*started);
    } else {
        m_tap->UploadStep();
    }
}

void HistoryKeeper::flush()
{
    if (m_recorder) {
        m_recorder->Flush();
    }
}

void HistoryKeeper::relocate()
{
    if (!m_opened) {
        open(); // at the setting as it now is
        return;
    }
    const std::string location = HistorySetting::location();
    if (location == m_location) {
        m_nextLocation.reset();
        return;
    }
    if (m_linkOpen) {
        m_nextLocation = location;
    } else {
        start(location);
    }
}
