#include "lamp.h"

#include <QPainter>

Lamp::Lamp(QWidget* parent)
    : QWidget(parent), m_color(palette().color(QPalette::Disabled, QPalette::WindowText))
{
}

void Lamp::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void Lamp::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::black);
    painter.setBrush(m_color);
    // A circle as large as the narrower side, centred in the wider one.
    const int diameter = std::min(width(), height()) - 1;
    painter.drawEllipse(QRectF((width() - 1 - diameter) / 2.0, (height() - 1 - diameter) / 2.0,
                               diameter, diameter));
}
