#include "parametereditor.h"

#include "editmarks.h"
#include "files/strtoint.h"
#include "files/textcodec.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <optional>

namespace {

constexpr int kFirstYear = 2000;
constexpr std::int32_t kLargestNumber = 65535;
constexpr qsizetype kLongestNumber = 6; // characters in Edit1 and Edit3
constexpr std::size_t kInfoTextBytes = std::tuple_size_v<decltype(mmp::ParamBlock::InfoText)>;

// The integer conversion of every text the window reads; nothing when it fails.
std::optional<std::int32_t> toInt(const QString& text)
{
    return mmp::TryStrToInt(text.toStdString());
}

// The bytes the record gets for the text: what the meter's code page makes of it.
std::string infoBytes(const QString& text)
{
    return mmp::Utf8ToAnsi(text.toStdString());
}

} // namespace

ParameterEditor::ParameterEditor(const Controls& controls) : m_controls(controls)
{
    showInfoBytes();
}

void ParameterEditor::fillSelectors(const QDate& today)
{
    // Each list in one go: item by item, a selector redoes its bookkeeping for every item.
    QStringList years;
    for (int year = kFirstYear; year <= today.year(); ++year) {
        years << QString::number(year);
    }
    QStringList months;
    for (int month = 1; month <= 12; ++month) {
        months << QString::number(month);
    }
    for (const DateField& date : m_controls.dates) {
        date.year->addItems(years);
        date.year->setCurrentIndex(date.year->count() - 1);
        date.month->addItems(months);
        date.month->setCurrentIndex(today.month() - 1);
        AdjustDayList(date.year, date.month, date.day);
        date.day->setCurrentIndex(today.day() - 1);
    }
    m_controls.serialNo->setText(QStringLiteral("0"));
}

void ParameterEditor::setEnabled(bool enabled)
{
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_controls.serialNo, m_controls.printout,
                                         m_controls.calibration, m_controls.infoText}) {
        control->setEnabled(enabled);
    }
    for (QComboBox* selector : dateSelectors()) {
        selector->setEnabled(enabled);
    }
}

std::array<QComboBox*, 9> ParameterEditor::dateSelectors() const
{
    const auto& [first, second, third] = m_controls.dates;
    return {first.year, first.month, first.day,   second.year, second.month,
            second.day, third.year,  third.month, third.day};
}

std::array<QLineEdit*, 2> ParameterEditor::numberEdits() const
{
    return {m_controls.serialNo, m_controls.calibration};
}

void ParameterEditor::show(mmp::ParamBlock& rec, const QDate& todayUtc)
{
    m_controls.serialNo->setText(QString::number(static_cast<std::uint16_t>(rec.SerialNo)));
    m_controls.usageCount->setText(QString::number(mmp::UsageCountValue(rec)));
    m_controls.calibration->setText(
        QString::number(static_cast<std::uint16_t>(rec.CalibrationCoefficient)));
    m_controls.printout->setChecked(mmp::PrintoutOn(rec));
    m_controls.infoText->setText(QString::fromStdString(mmp::AnsiToUtf8(mmp::InfoTextBytes(rec))));
    // All dates are made up before the first is shown, as the meter's dates are.
    const mmp::DateBytes today =
        mmp::DateBytesOf({todayUtc.year(), todayUtc.month(), todayUtc.day()});
    for (const DateField& date : m_controls.dates) {
        if (mmp::IsDateUnset(rec.*date.bytes)) {
            rec.*date.bytes = today;
        }
    }
    for (const DateField& date : m_controls.dates) {
        SetDateTriple(date.year, date.month, date.day, rec.*date.bytes);
    }
}

void ParameterEditor::collect(mmp::ParamBlock& rec) const
{
    // A text that still fails to convert leaves its field as the record held it: the exit
    // rule keeps this from happening, and no made-up value is ever sent.
    if (const auto usage = toInt(m_controls.usageCount->text())) {
        mmp::SetUsageCount(rec, *usage);
    }
    if (const auto serial = toInt(m_controls.serialNo->text())) {
        rec.SerialNo = static_cast<std::uint16_t>(*serial);
    }
    if (const auto coefficient = toInt(m_controls.calibration->text())) {
        rec.CalibrationCoefficient = static_cast<std::uint16_t>(*coefficient);
    }
    rec.PrintoutFlag = mmp::PrintoutByte(m_controls.printout->isChecked());
    rec.Reserved.fill(0);
    mmp::SetInfoTextBytes(rec, mmp::Utf8ToAnsi(m_controls.infoText->text().toStdString()));
    for (const DateField& date : m_controls.dates) {
        GetDateTriple(date.year, date.month, date.day, rec.*date.bytes);
    }
}

ParameterEditor::State ParameterEditor::state() const
{
    State state;
    state.serialNo = m_controls.serialNo->text();
    state.calibration = m_controls.calibration->text();
    state.printout = m_controls.printout->isChecked();
    state.infoText = m_controls.infoText->text();
    const std::array<QComboBox*, 9> selectors = dateSelectors();
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        state.dates[i] = selectors[i]->currentIndex();
    }
    return state;
}

void ParameterEditor::restore(const State& state)
{
    m_controls.serialNo->setText(state.serialNo);
    m_controls.calibration->setText(state.calibration);
    m_controls.printout->setChecked(state.printout);
    m_controls.infoText->setText(state.infoText);
    for (std::size_t d = 0; d < m_controls.dates.size(); ++d) {
        const DateField& date = m_controls.dates[d];
        date.year->setCurrentIndex(state.dates[3 * d]);
        date.month->setCurrentIndex(state.dates[3 * d + 1]);
        AdjustDayList(date.year, date.month, date.day);
        date.day->setCurrentIndex(state.dates[3 * d + 2]);
    }
}

QStringList ParameterEditor::markAgainst(const mmp::ParamBlock* meter) const
{
    using EditMarks::Mark;
    QStringList unset;
    if (meter == nullptr) {
        for (QWidget* control :
             std::initializer_list<QWidget*>{m_controls.serialNo, m_controls.calibration,
                                             m_controls.printout, m_controls.infoText}) {
            EditMarks::SetMark(control, Mark::None);
        }
        for (QComboBox* selector : dateSelectors()) {
            EditMarks::SetMark(selector, Mark::None);
        }
        return unset;
    }
    // What "Send parameters" would write, field by field against what the meter holds.
    mmp::ParamBlock now = *meter;
    collect(now);
    const auto holds = [](const QString& what) {
        return QStringLiteral("The meter holds %1").arg(what);
    };
    const auto markNumber = [&](QLineEdit* edit, std::uint16_t sent, std::uint16_t held) {
        EditMarks::SetMark(edit, sent != held ? Mark::Edited : Mark::None,
                           sent != held ? holds(QString::number(held)) : QString());
    };
    markNumber(m_controls.serialNo, now.SerialNo, meter->SerialNo);
    markNumber(m_controls.calibration, now.CalibrationCoefficient, meter->CalibrationCoefficient);
    const bool printoutDiffers = now.PrintoutFlag != meter->PrintoutFlag;
    EditMarks::SetMark(m_controls.printout, printoutDiffers ? Mark::Edited : Mark::None,
                       printoutDiffers
                           ? holds(QStringLiteral("0x%1 (%2)")
                                       .arg(meter->PrintoutFlag, 2, 16, QLatin1Char('0'))
                                       .toUpper()
                                       .arg(mmp::PrintoutOn(*meter) ? QStringLiteral("on")
                                                                    : QStringLiteral("off")))
                           : QString());
    const std::string_view heldText = mmp::InfoTextBytes(*meter);
    const bool infoDiffers = mmp::InfoTextBytes(now) != heldText;
    EditMarks::SetMark(m_controls.infoText, infoDiffers ? Mark::Edited : Mark::None,
                       infoDiffers
                           ? holds(QStringLiteral("\u201C%1\u201D")
                                       .arg(QString::fromStdString(mmp::AnsiToUtf8(heldText))))
                           : QString());
    static const char* const kDateNames[] = {"manufacture", "characteristics", "service"};
    for (std::size_t d = 0; d < m_controls.dates.size(); ++d) {
        const DateField& date = m_controls.dates[d];
        const mmp::DateBytes& held = meter->*date.bytes;
        const mmp::DateBytes& sent = now.*date.bytes;
        const std::array<QComboBox*, 3> selectors{date.year, date.month, date.day};
        if (mmp::IsDateUnset(held)) {
            unset << QString::fromLatin1(kDateNames[d]);
            for (QComboBox* selector : selectors) {
                EditMarks::SetMark(
                    selector, Mark::NotSet,
                    QStringLiteral("Not set on the meter: the date shown is written on Send"));
            }
            continue;
        }
        const QString heldDate = QStringLiteral("%1-%2-%3")
                                     .arg(held[0] + 2000)
                                     .arg(held[1] + 1, 2, 10, QLatin1Char('0'))
                                     .arg(held[2] + 1, 2, 10, QLatin1Char('0'));
        for (std::size_t part = 0; part < selectors.size(); ++part) {
            const bool differs = sent[part] != held[part];
            EditMarks::SetMark(selectors[part], differs ? Mark::Edited : Mark::None,
                               differs ? holds(heldDate) : QString());
        }
    }
    return unset;
}

void ParameterEditor::dateSelectorChanged(QComboBox* selector)
{
    for (const DateField& date : m_controls.dates) {
        if (selector == date.year || selector == date.month) {
            AdjustDayList(date.year, date.month, date.day);
        }
    }
}

void ParameterEditor::exitNumberEdit(QLineEdit* edit)
{
    const std::optional<std::int32_t> value = toInt(edit->text());
    if (!value || *value < 0) { // only a paste brings a sign in
        edit->setText(QStringLiteral("0"));
    } else if (*value > kLargestNumber) {
        edit->setText(QString::number(kLargestNumber));
    }
}

void ParameterEditor::filterNumberKey(const QString& text, QChar& key)
{
    if (key.unicode() < 32 || key.unicode() == 127) {
        return;
    }
    if (key < QLatin1Char('0') || key > QLatin1Char('9') || text.size() >= kLongestNumber) {
        key = QChar();
    }
}

void ParameterEditor::filterInfoKey(const QString&, QChar& key)
{
    // The code page would turn the character into '?' on its way to the meter. Half of a
    // surrogate pair alone has no place in it either.
    const std::string utf8 = QString(key).toStdString();
    if (key.isSurrogate() || mmp::AnsiToUtf8(mmp::Utf8ToAnsi(utf8)) != utf8) {
        key = QChar();
    }
}

bool ParameterEditor::infoTextFits(const QString& text)
{
    return infoBytes(text).size() <= kInfoTextBytes;
}

void ParameterEditor::showInfoBytes()
{
    m_controls.infoBytes->setText(QStringLiteral("%1 of %2 bytes")
                                      .arg(infoBytes(m_controls.infoText->text()).size())
                                      .arg(kInfoTextBytes));
    m_controls.infoBytes->adjustSize();
}

void ParameterEditor::AdjustDayList(QComboBox* year, QComboBox* month, QComboBox* day)
{
    // The selection is tracked here: Qt moves it by itself when items come and go.
    int selected = day->currentIndex();
    // Without a month the list stays as it is.
    if (month->currentIndex() >= 0) {
        const int length = mmp::DaysInMonth(year->currentIndex(), month->currentIndex());
        QStringList more;
        for (int number = day->count() + 1; number <= length; ++number) {
            more << QString::number(number);
        }
        day->addItems(more);
        // The long months keep a longer list as it is: nothing is removed there.
        if (length < 31) {
            while (day->count() > length) {
                day->removeItem(day->count() - 1);
            }
            if (selected >= length) {
                selected = -1;
            }
        }
    }
    day->setCurrentIndex(selected >= 0 && selected < day->count() ? selected : day->count() - 1);
}

void ParameterEditor::SetDateTriple(QComboBox* year, QComboBox* month, QComboBox* day,
                                    const mmp::DateBytes& date)
{
    const auto select = [](QComboBox* selector, int index) {
        selector->setCurrentIndex(index < selector->count() ? index : selector->count() - 1);
    };
    select(year, date[0]);
    select(month, date[1]);
    AdjustDayList(year, month, day);
    select(day, date[2]);
}

void ParameterEditor::GetDateTriple(const QComboBox* year, const QComboBox* month,
                                    const QComboBox* day, mmp::DateBytes& date)
{
    date[0] = static_cast<std::uint8_t>(year->currentIndex());
    date[1] = static_cast<std::uint8_t>(month->currentIndex());
    date[2] = static_cast<std::uint8_t>(day->currentIndex());
}
