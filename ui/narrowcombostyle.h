#pragma once
// The look of the main window's selectors: the style's own frame, with the narrow drop-down
// button the layout was drawn for, a bevelled button over the right 13 pixels, and the text 3
// pixels in. At the style's own button width the selectors, some only 39 pixels wide, could not
// show their numbers. Everything else is the application's style.

#include <QProxyStyle>

class NarrowComboStyle : public QProxyStyle
{
    Q_OBJECT
public:
    // One for the whole program, over its own copy of the application's style, so that the
    // application's style is never routed through this one; it lives as long as the
    // application.
    static NarrowComboStyle* shared();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                         SubControl subControl, const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget = nullptr) const override;

private:
    using QProxyStyle::QProxyStyle;
};
