#pragma once
// How the window shows what the meter has not got: a control whose value "Send parameters"
// would change in the meter's record gets a tint and a tip saying what the meter holds; a date
// the meter has never set gets a tint of its own, as its selectors show a date it does not hold.

#include <QColor>
#include <QString>

class QWidget;

namespace EditMarks {

inline const QColor kEdited(255, 232, 140);
inline const QColor kNotSet(255, 190, 140);

enum class Mark
{
    None,
    Edited,
    NotSet,
};

// Tints the control, or gives it its own look back; tip is shown on hover.
void SetMark(QWidget* control, Mark mark, const QString& tip = {});
Mark MarkOf(const QWidget* control);

} // namespace EditMarks
