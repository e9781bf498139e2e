#include "eventcomparison.h"

#include "historytexts.h"

using HistoryTexts::eventName;

namespace {

// The newest event before this one that kept a record, of the same meter's events.
const mmp::HistoryEvent* RecordBefore(const std::vector<mmp::HistoryEvent>& events,
                                      const mmp::HistoryEvent& event)
{
    const mmp::HistoryEvent* previous = nullptr;
    for (const mmp::HistoryEvent& other : events) {
        if (&other == &event) {
            break;
        }
        if (other.record) {
            previous = &other;
        }
    }
    return previous;
}

} // namespace

EventComparison EventComparison::of(const std::vector<mmp::HistoryEvent>& events,
                                    const std::vector<const mmp::HistoryEvent*>& chosen)
{
    EventComparison shown;
    if (chosen.size() >= 2) {
        const mmp::HistoryEvent& earlier = *chosen.front();
        const mmp::HistoryEvent& later = *chosen.back();
        if (earlier.record && later.record) {
            shown.fields = RecordComparison::compare(*earlier.record, *later.record);
            shown.caption =
                QStringLiteral("Compared: %1 \u2192 %2").arg(eventName(earlier), eventName(later));
        } else {
            shown.caption = QStringLiteral("Choose two events that hold a record to compare them");
        }
        return shown;
    }
    if (chosen.empty()) {
        return shown;
    }
    const mmp::HistoryEvent& event = *chosen.front();
    if (event.kind == mmp::HistoryKind::Write && event.before && event.record) {
        shown.fields = RecordComparison::compare(*event.before, *event.record);
        shown.caption = QStringLiteral("Compared: what the meter held \u2192 what %1 sent")
                            .arg(eventName(event));
    } else if (event.record) {
        if (const mmp::HistoryEvent* previous = RecordBefore(events, event)) {
            shown.fields = RecordComparison::compare(*previous->record, *event.record);
            shown.caption = QStringLiteral("Compared: %1 \u2192 %2")
                                .arg(eventName(*previous), eventName(event));
        } else {
            shown.fields = RecordComparison::compare(*event.record, *event.record);
            shown.caption =
                QStringLiteral("The first record kept of this meter: %1").arg(eventName(event));
        }
    } else if (event.kind == mmp::HistoryKind::Upload) {
        shown.caption =
            QStringLiteral("An upload of %1, SHA-256 %2: no record to compare")
                .arg(QString::fromStdString(event.file), QString::fromStdString(event.fileSha256));
    }
    return shown;
}
