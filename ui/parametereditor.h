#pragma once
// The parameter editor: the record's serial number, usage count, calibration coefficient,
// printout switch, info text and three dates in the main window's edits, check box and date
// selectors, both ways. The controls are its state; it keeps nothing of its own. The number of
// active ranges and the range map are the range grid's.

#include "record/paramblock.h"
#include "record/paramfields.h"

#include <QString>
#include <QStringList>
#include <array>

class QCheckBox;
class QComboBox;
class QDate;
class QLabel;
class QLineEdit;

class ParameterEditor
{
public:
    // One date of the record and the three selectors that show it; item index = byte.
    struct DateField
    {
        QComboBox* year;
        QComboBox* month;
        QComboBox* day;
        mmp::DateBytes mmp::ParamBlock::*bytes;
    };

    struct Controls
    {
        QLineEdit* serialNo;            // Edit1
        QLineEdit* usageCount;          // Edit2, always disabled
        QLineEdit* calibration;         // Edit3
        QCheckBox* printout;            // CheckBox1
        QLineEdit* infoText;            // Edit4
        QLabel* infoBytes;              // beside Edit4: how much of the record's room it uses
        std::array<DateField, 3> dates; // manufacture, characteristics, service
    };

    // What the operator can change, exactly as the controls hold it: equal states mean nothing
    // was edited in between.
    struct State
    {
        QString serialNo;
        QString calibration;
        bool printout = false;
        QString infoText;
        std::array<int, 9> dates{}; // the selectors' indices, as dateSelectors() lists them

        bool operator==(const State&) const = default;
    };

    explicit ParameterEditor(const Controls& controls);

    // The window's creation: the year lists from 2000 to this year, the month lists, each day
    // list fitted to its month, every date on today, and "0" in Edit1.
    void fillSelectors(const QDate& today);
    // The two looks: every control but Edit2, which stays disabled.
    void setEnabled(bool enabled);

    // Copies the record into the controls; a date that is not set becomes todayUtc, in the
    // record too.
    void show(mmp::ParamBlock& rec, const QDate& todayUtc);
    // Copies the controls into the record; Reserved becomes zero.
    void collect(mmp::ParamBlock& rec) const;

    State state() const;
    // Puts a state back as the operator left it; each day list is fitted to its month first.
    void restore(const State& state);

    // Marks every control whose value differs from what the meter holds (nothing without a
    // record), and each date the meter has not set. Returns the names of those dates
    // ("manufacture", "characteristics", "service").
    QStringList markAgainst(const mmp::ParamBlock* meter) const;

    // The nine date selectors, year, month, day of each date in turn.
    std::array<QComboBox*, 9> dateSelectors() const;
    // Edit1 and Edit3: the edits with the exit rule and the key filter.
    std::array<QLineEdit*, 2> numberEdits() const;

    // The operator picked an item in a date selector: a year or month fits its day list.
    void dateSelectorChanged(QComboBox* selector);
    // Leaving Edit1 or Edit3: what does not convert becomes "0", a number above 65535 becomes
    // "65535".
    static void exitNumberEdit(QLineEdit* edit);
    // A character reaching Edit1 or Edit3, text being the edit's text before it: controls
    // pass, anything but a digit is swallowed (key set to 0), and so is a seventh character.
    static void filterNumberKey(const QString& text, QChar& key);
    // A character reaching Edit4: one the meter's code page cannot hold is swallowed (key set
    // to 0).
    static void filterInfoKey(const QString& text, QChar& key);
    // Whether Edit4's text fits the record's 49 bytes in the meter's code page.
    static bool infoTextFits(const QString& text);
    // Edit4's text changed: the label beside it says how many of the 49 bytes it uses.
    void showInfoBytes();

    // Fits the day list to the month (February by the selectors' every-fourth-year rule); a
    // day the month does not have becomes its last day.
    static void AdjustDayList(QComboBox* year, QComboBox* month, QComboBox* day);
    // Selects the items the bytes index, or each selector's last item beyond its list.
    static void SetDateTriple(QComboBox* year, QComboBox* month, QComboBox* day,
                              const mmp::DateBytes& date);
    static void GetDateTriple(const QComboBox* year, const QComboBox* month, const QComboBox* day,
                              mmp::DateBytes& date);

private:
    Controls m_controls;
};
