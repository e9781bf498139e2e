#pragma once
// Two records side by side, field by field, under the names the main window gives the fields:
// the dates as dates, the info text as text, the range map entry by entry. What the operator
// reads to see what a write changed, or how a meter's record moved between two services.

#include "record/paramblock.h"

#include <QList>
#include <QString>

class RecordComparison
{
public:
    struct Field
    {
        QString name; // "Calibration coefficient", "Range entry 7"
        QString earlier;
        QString later;
        bool differs = false;

        bool operator==(const Field&) const = default;
    };

    // Every field of the two records, in the window's order; the range map's entries beyond
    // both records' active ranges only where they differ.
    static QList<Field> compare(const mmp::ParamBlock& earlier, const mmp::ParamBlock& later);
    static QList<Field> compare(const mmp::ParamWireBytes& earlier,
                                const mmp::ParamWireBytes& later);
    // Only the fields that differ.
    static QList<Field> differences(const QList<Field>& fields);
    // One line per difference: "Range entry 7: 12 → 14".
    static QString describe(const Field& field);
};
