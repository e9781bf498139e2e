#pragma once
// The service history, for the operator: the meters the store knows, the chosen meter's events,
// and two of its records compared field by field. A past record goes back into the main
// window's editor on the operator's word (loadRequested); the main window decides what that
// means, and sends nothing by itself. Modeless and transient for the main window, so that the
// meter's work goes on beside it.

#include "history/historystore.h"
#include "historyreader.h"
#include "recordcomparison.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

namespace Ui {
class HistoryWindow;
}

class HistoryWindow : public QWidget
{
    Q_OBJECT
public:
    explicit HistoryWindow(QWidget* mainWindow);
    ~HistoryWindow() override;

    // Whether the editor takes a record now (a meter is connected).
    void setEditorAvailable(bool available);
    // Opens the store again and lists what it holds, keeping the meter chosen. The lists come
    // when the store has answered; the window says meanwhile that it is reading.
    void refresh();

signals:
    void loadRequested(const mmp::ParamBlock& record, const QString& what);
    // The operator pointed the window's setting at another store.
    void storeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void connectSignals();
    void placeBesideMainWindow();
    void useSharedUri();
    // Asks the reader for the chosen meter's events (and for the meters, while a refresh
    // waits for them).
    void askForEvents();
    void ask(const std::string& address);
    void take(const HistoryAnswer& answer);
    void listMeters(const std::string& chosen);
    void listEvents();
    void showComparison();
    void showFields();
    void updateLoadButton();
    void loadIntoEditor();
    // The chosen events, oldest first.
    std::vector<const mmp::HistoryEvent*> chosenEvents() const;
    void sayStore(const QString& text, bool trouble);

    std::unique_ptr<Ui::HistoryWindow> m_ui;
    QPointer<QWidget> m_mainWindow;
    std::unique_ptr<HistoryReader> m_reader;
    std::uint64_t m_asked = 0;   // the newest question's number: only its answer is shown
    bool m_metersWanted = false; // a refresh waits for the list of meters
    std::string m_location;      // the store the refresh opened
    std::vector<mmp::HistoryMeter> m_meters;
    std::vector<mmp::HistoryEvent> m_events; // of the chosen meter, oldest first
    QList<RecordComparison::Field> m_fields;
    bool m_editorAvailable = false;
    bool m_placed = false;
};
