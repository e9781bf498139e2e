#pragma once
// What the history window compares for the events the operator chose: two events' records, the
// earlier against the later; one write, what the meter held against what was sent; one read,
// against the record kept before it of this meter (or itself, the first one kept); an upload,
// nothing. With the caption that says which records stand side by side.

#include "history/historyevent.h"
#include "recordcomparison.h"

#include <QList>
#include <QString>
#include <vector>

struct EventComparison
{
    QList<RecordComparison::Field> fields; // none: nothing to compare
    QString caption;

    // events: the meter's, oldest first; chosen: some of them, oldest first.
    static EventComparison of(const std::vector<mmp::HistoryEvent>& events,
                              const std::vector<const mmp::HistoryEvent*>& chosen);
};
