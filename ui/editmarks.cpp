#include "editmarks.h"

#include <QCheckBox>
#include <QVariant>
#include <QWidget>

namespace EditMarks {
namespace {

const char* const kMarkProperty = "editMark";

} // namespace

void SetMark(QWidget* control, Mark mark, const QString& tip)
{
    if (MarkOf(control) == mark && control->toolTip() == tip) {
        return; // a new palette repaints the control: not on every key
    }
    control->setProperty(kMarkProperty, static_cast<int>(mark));
    control->setToolTip(tip);
    if (mark == Mark::None) {
        control->setPalette(QPalette()); // the window's again
        control->setAutoFillBackground(false);
        return;
    }
    const QColor& tint = mark == Mark::Edited ? kEdited : kNotSet;
    QPalette palette = control->palette();
    // An edit's field, a selector's face, the ground behind a check box's caption.
    for (const QPalette::ColorRole role : {QPalette::Base, QPalette::Button, QPalette::Window}) {
        palette.setColor(role, tint);
    }
    control->setPalette(palette);
    control->setAutoFillBackground(qobject_cast<QCheckBox*>(control) != nullptr);
}

Mark MarkOf(const QWidget* control)
{
    return static_cast<Mark>(control->property(kMarkProperty).toInt());
}

} // namespace EditMarks
