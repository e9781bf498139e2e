#include "narrowcombostyle.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <qdrawutil.h>

namespace {

constexpr int kFrameWidth = 1;
constexpr int kButtonWidth = 13;
constexpr int kTextIndent = 3;

QRect inside(const QRect& rect)
{
    return rect.adjusted(kFrameWidth, kFrameWidth, -kFrameWidth, -kFrameWidth);
}

} // namespace

NarrowComboStyle* NarrowComboStyle::shared()
{
    static QPointer<NarrowComboStyle> style;
    if (style.isNull()) {
        style = new NarrowComboStyle(QStyleFactory::create(QApplication::style()->name()));
        style->setParent(qApp);
    }
    return style;
}

void NarrowComboStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                          QPainter* painter, const QWidget* widget) const
{
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (control != CC_ComboBox || combo == nullptr) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    QStyleOptionComboBox frame = *combo;
    frame.subControls &= ~SC_ComboBoxArrow;
    QProxyStyle::drawComplexControl(control, &frame, painter, widget);
    if (!(combo->subControls & SC_ComboBoxArrow)) {
        return;
    }
    const QRect button = subControlRect(control, combo, SC_ComboBoxArrow, widget);
    const bool pressed =
        combo->activeSubControls == SC_ComboBoxArrow && (combo->state & State_Sunken);
    if (pressed) {
        painter->setPen(combo->palette.dark().color());
        painter->setBrush(combo->palette.brush(QPalette::Button));
        painter->drawRect(button.adjusted(0, 0, -1, -1));
    } else {
        // The raised bevel: light outside, the button's own colour inside.
        QPalette bevel = combo->palette;
        bevel.setColor(QPalette::Button, combo->palette.light().color());
        bevel.setColor(QPalette::Light, combo->palette.button().color());
        qDrawWinButton(painter, button, bevel, false, &combo->palette.brush(QPalette::Button));
    }
    QStyleOption arrow = *combo;
    arrow.rect = button.adjusted(3, 3, -3, -3);
    arrow.state = combo->state & (State_Enabled | State_HasFocus);
    if (pressed) {
        arrow.state |= State_Sunken;
    }
    drawPrimitive(PE_IndicatorArrowDown, &arrow, painter, widget);
}

void NarrowComboStyle::drawControl(ControlElement element, const QStyleOption* option,
                                   QPainter* painter, const QWidget* widget) const
{
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (element != CE_ComboBoxLabel || combo == nullptr || combo->editable) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const QRect text = subControlRect(CC_ComboBox, combo, SC_ComboBoxEditField, widget);
    painter->save();
    painter->setClipRect(text);
    drawItemText(painter, text, int(combo->textAlignment), combo->palette,
                 combo->state & State_Enabled, combo->currentText, QPalette::Text);
    painter->restore();
}

QRect NarrowComboStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                       SubControl subControl, const QWidget* widget) const
{
    if (control == CC_ComboBox) {
        const QRect area = inside(option->rect);
        switch (subControl) {
        case SC_ComboBoxArrow:
            return visualRect(
                option->direction, option->rect,
                QRect(area.right() + 1 - kButtonWidth, area.top(), kButtonWidth, area.height()));
        case SC_ComboBoxEditField:
            return visualRect(option->direction, option->rect,
                              area.adjusted(kTextIndent, 0, -kButtonWidth, 0));
        default:
            break;
        }
    }
    return QProxyStyle::subControlRect(control, option, subControl, widget);
}

QSize NarrowComboStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                         const QSize& contents, const QWidget* widget) const
{
    if (type != CT_ComboBox) {
        return QProxyStyle::sizeFromContents(type, option, contents, widget);
    }
    // The text, its indent, the button and the frame: an open list is as wide as the selector
    // unless an item needs more.
    return {contents.width() + kTextIndent + kButtonWidth + 2 * kFrameWidth,
            QProxyStyle::sizeFromContents(type, option, contents, widget).height()};
}
