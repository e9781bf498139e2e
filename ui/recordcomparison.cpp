/*
 * Turns two parameter records into a list of named text pairs, each flagged when its two texts
 * differ. The wire-byte overload decodes both sides and passes them to the record overload, which
 * formats the fields and appends them in a fixed order. differences() filters such a list and
 * describe() makes one line of an entry. No state is kept between calls; the caller holds the
 * lists.
 */
#include "recordcomparison.h"

#include "files/textcodec.h"
#include "record/paramfields.h"

#include <QDate>
#include <algorithm>

namespace {

QString dateText(const mmp::DateBytes& bytes)
{
    // Tested first, so an unset date reads "not set" whatever the calendar conversion would make
    // of its bytes.
    if (mmp::IsDateUnset(bytes)) {
        return QStringLiteral("not set");
    }
    if (const auto date = mmp::CalendarDateOf(bytes)) {
        return QDate(date->year, date->month, date->day).toString(Qt::ISODate);
    }
    // Bytes no calendar has: shown as the meter holds them.
    return QStringLiteral("no date (%1 %2 %3)").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]);
}

QString infoText(const mmp::ParamBlock& rec)
{
    return QStringLiteral("\u201C%1\u201D")
        .arg(QString::fromStdString(mmp::AnsiToUtf8(mmp::InfoTextBytes(rec))));
}

// Two upper-case hex digits per byte with a space between bytes: 10 and 255 give "0A FF". A size
// of zero gives an empty text.
QString hexText(const std::uint8_t* bytes, std::size_t size)
{
    QString text;
    for (std::size_t i = 0; i < size; ++i) {
        text += QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
        if (i + 1 < size) {
            text += QLatin1Char(' ');
        }
    }
    return text;
}

} // namespace

QList<RecordComparison::Field> RecordComparison::compare(const mmp::ParamBlock& earlier,
                                                         const mmp::ParamBlock& later)
{
    QList<Field> fields;
    // The flag compares the displayed texts, not the bytes, so a field is marked exactly when its
    // two texts read differently.
    const auto add = [&fields](const QString& name, const QString& a, const QString& b) {
        fields.append({name, a, b, a != b});
    };
    add(QStringLiteral("Serial No."), QString::number(earlier.SerialNo),
        QString::number(later.SerialNo));
    add(QStringLiteral("Usage count"), QString::number(mmp::UsageCountValue(earlier)),
        QString::number(mmp::UsageCountValue(later)));
    add(QStringLiteral("Calibration coefficient"), QString::number(earlier.CalibrationCoefficient),
        QString::number(later.CalibrationCoefficient));
    add(QStringLiteral("Measurements printout"),
        mmp::PrintoutOn(earlier) ? QStringLiteral("on") : QStringLiteral("off"),
        mmp::PrintoutOn(later) ? QStringLiteral("on") : QStringLiteral("off"));
    add(QStringLiteral("Date of manufacture"), dateText(earlier.ManufactureDate),
        dateText(later.ManufactureDate));
    add(QStringLiteral("Date of characteristics"), dateText(earlier.CharacteristicsDate),
        dateText(later.CharacteristicsDate));
    add(QStringLiteral("Date of service"), dateText(earlier.ServiceDate),
        dateText(later.ServiceDate));
    add(QStringLiteral("Info"), infoText(earlier), infoText(later));
    add(QStringLiteral("No. of active ranges"), QString::number(earlier.ActiveRangeCount),
        QString::number(later.ActiveRangeCount));
    // Entries beyond the active ranges are kept by the meter all the same; they are listed
    // where they differ, so that a comparison never hides a byte that changed.
    const int active = std::max(earlier.ActiveRangeCount, later.ActiveRangeCount);
    // With 3 active ranges earlier and 5 later, active is 5: entries 0 to 4 are listed even when
    // equal, entry 5 onwards just when changed. The loop ends at the map's size, so a larger count
    // in a record reads nothing beyond it.
    for (int k = 0; k < mmp::kRangeEntries; ++k) {
        const auto i = static_cast<std::size_t>(k);
        const bool differs = earlier.RangeMap[i] != later.RangeMap[i];
        if (k < active || differs) {
            add(QStringLiteral("Range entry %1").arg(k), QString::number(earlier.RangeMap[i]),
                QString::number(later.RangeMap[i]));
        }
    }
    // Not in the editor (it sends zeros), but part of what the meter held.
    add(QStringLiteral("Reserved bytes"), hexText(earlier.Reserved.data(), earlier.Reserved.size()),
        hexText(later.Reserved.data(), later.Reserved.size()));
    return fields;
}

QList<RecordComparison::Field> RecordComparison::compare(const mmp::ParamWireBytes& earlier,
                                                         const mmp::ParamWireBytes& later)
{
    return compare(mmp::FromWireBytes(earlier), mmp::FromWireBytes(later));
}

QList<RecordComparison::Field> RecordComparison::differences(const QList<Field>& fields)
{
    // Keeps the order of the given list; empty when nothing differs.
    QList<Field> changed;
    for (const Field& field : fields) {
        if (field.differs) {
            changed.append(field);
        }
    }
    return changed;
}

QString RecordComparison::describe(const Field& field)
{
    // The three texts go in with one arg() call: a "%1" inside the info text stays as it is, where
    // chained calls would replace it.
    return QStringLiteral("%1: %2 \u2192 %3").arg(field.name, field.earlier, field.later);
}
