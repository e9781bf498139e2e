#pragma once
// The window's part of the service history: every result the worker reports becomes an event
// (through the tap), kept by the recorder on a thread of its own, so that neither a slow nor a
// broken store holds up the meter's work. The store is the one HistorySetting names; a new
// setting takes over once no link is open, so that a write is never kept without the record
// the meter held before it. Nothing is opened as the keeper is made: the window opens it once it
// is on the screen (open()), so that the start pays for no store, spool or thread.

#include "history/historyrecorder.h"
#include "history/historytap.h"

#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class HistoryKeeper : public QObject
{
    Q_OBJECT
public:
    explicit HistoryKeeper(QObject* parent = nullptr);
    ~HistoryKeeper() override;

    // Starts keeping, in the store HistorySetting names, and delivers what waits in its spool;
    // once. Every other verb opens it first when it is not yet open, so that no result is lost.
    void open();

    // From the worker's ReportResult.
    void observe(const mmp::LinkResult& result);
    // Before the worker is asked to upload the file.
    void beginUpload(const std::filesystem::path& file);
    // From BeginUploadProgress (the record count) and StepUploadProgress (nullopt).
    void uploadProgress(std::optional<std::size_t> started);
    // Waits until every event observed so far is in the store or the spool.
    void flush();
    // The store the events go to, as OpenHistoryStore takes it.
    std::string location() const { return m_location; }
    // Whether events are kept: not while the location names no history.
    bool keeping() const { return m_recorder != nullptr; }
    // The setting changed: the next events go to where it now points.
    void relocate();

signals:
    // Once per store: it could not take an event, which waits in the spool. Queued onto the
    // keeper's thread.
    void unavailable(const QString& reason);
    // Files of the spool that could not be read were set aside: "N events … kept in FOLDER".
    void setAside(const QString& message);

private:
    void start(const std::string& location);

    bool m_opened = false;
    std::string m_location;
    std::optional<std::string> m_nextLocation; // waits for the link to close
    bool m_linkOpen = false;
    std::unique_ptr<mmp::HistoryRecorder> m_recorder;
    std::unique_ptr<mmp::HistoryTap> m_tap;
};
