// What the history window compares for the events chosen, and its caption: two events, one
// write, a read after others, the first record kept, an upload, events without a record.
#include "record/paramblock.h"
#include "ui/eventcomparison.h"

#include <QtTest>

namespace {

mmp::ParamWireBytes RecordWithSerial(std::uint16_t serial)
{
    mmp::ParamBlock record{};
    record.SerialNo = serial;
    return mmp::ToWireBytes(record);
}

mmp::HistoryEvent Event(mmp::HistoryKind kind, int minute, std::optional<std::uint16_t> serial,
                        std::optional<std::uint16_t> before = std::nullopt)
{
    mmp::HistoryEvent event;
    event.kind = kind;
    event.time = mmp::HistoryTime(std::chrono::minutes(minute));
    if (serial) {
        event.record = RecordWithSerial(*serial);
    }
    if (before) {
        event.before = RecordWithSerial(*before);
    }
    if (kind == mmp::HistoryKind::Upload) {
        event.file = "/data/cal.hex";
        event.fileSha256 = std::string(64, 'a');
    }
    return event;
}

// The serial numbers side by side, as the comparison's first row shows them, or nothing.
QString SerialRow(const EventComparison& shown)
{
    for (const RecordComparison::Field& field : shown.fields) {
        if (field.name == QStringLiteral("Serial No.")) {
            return field.earlier + QStringLiteral(" -> ") + field.later;
        }
    }
    return {};
}

} // namespace

class EventComparisonTest : public QObject
{
    Q_OBJECT
private slots:
    void comparesWhatTheChoiceMeans_data();
    void comparesWhatTheChoiceMeans();
};

void EventComparisonTest::comparesWhatTheChoiceMeans_data()
{
    QTest::addColumn<QList<int>>("chosen"); // indices into the meter's events, oldest first
    QTest::addColumn<QString>("serials");
    QTest::addColumn<QString>("caption");

    // The meter's events: a read (serial 10), an upload, a write (11 sent over 10 read), a read
    // of 11, and a write without a record.
    QTest::newRow("TwoEventsEarlierToLater") << QList<int>{0, 3} << "10 -> 11"
                                             << "Compared: the read of * \u2192 the read of *";
    QTest::newRow("OneWriteWhatTheMeterHeldToWhatWasSent")
        << QList<int>{2} << "10 -> 11"
        << "Compared: what the meter held \u2192 what the write of * sent";
    QTest::newRow("OneReadAgainstTheRecordBeforeIt")
        << QList<int>{3} << "11 -> 11"
        << "Compared: the write of * \u2192 the read of *";
    QTest::newRow("TheFirstRecordKept") << QList<int>{0} << "10 -> 10"
                                        << "The first record kept of this meter: the read of *";
    QTest::newRow("AnUpload") << QList<int>{1} << ""
                              << "An upload of /data/cal.hex, SHA-256 " + QString(64, 'a') +
                                     ": no record to compare";
    QTest::newRow("TwoEventsOneWithoutARecord")
        << QList<int>{1, 3} << ""
        << "Choose two events that hold a record to compare them";
    QTest::newRow("NothingChosen") << QList<int>{} << ""
                                   << "";
}

void EventComparisonTest::comparesWhatTheChoiceMeans()
{
    QFETCH(QList<int>, chosen);
    QFETCH(QString, serials);
    QFETCH(QString, caption);
    const std::vector<mmp::HistoryEvent> events = {
        Event(mmp::HistoryKind::Read, 1, 10), Event(mmp::HistoryKind::Upload, 2, std::nullopt),
        Event(mmp::HistoryKind::Write, 3, 11, 10), Event(mmp::HistoryKind::Read, 4, 11),
        Event(mmp::HistoryKind::Write, 5, std::nullopt)};
    std::vector<const mmp::HistoryEvent*> picked;
    for (const int i : chosen) {
        picked.push_back(&events[static_cast<std::size_t>(i)]);
    }
    const EventComparison shown = EventComparison::of(events, picked);
    QCOMPARE(SerialRow(shown), serials);
    // The events' times are in local time: "*" stands for them.
    QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(caption))
                 .match(shown.caption)
                 .hasMatch(),
             qPrintable(shown.caption));
}

QTEST_GUILESS_MAIN(EventComparisonTest)
#include "eventcomparison_test.moc"
