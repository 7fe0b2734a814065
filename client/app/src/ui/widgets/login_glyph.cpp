/*
 * Paints the sign-in symbol as strokes on a grid of 24 x 24 units, scaled to the widget's fixed
 * size and coloured from the palette at each paint.
 */
#include "ui/widgets/login_glyph.hpp"

#include <QPainter>
#include <QPainterPath>

namespace lumaris::app {

LoginGlyph::LoginGlyph(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
}

void LoginGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen scales along: at 48 pixels a unit is 2, and the 2-unit stroke is 4 pixels wide.
    const qreal unit = width() / 24.0;
    painter.scale(unit, unit);
    painter.setPen(QPen(palette().color(QPalette::HighlightedText), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath door;
    door.moveTo(14, 4);
    door.lineTo(19, 4);
    door.lineTo(19, 20);
    door.lineTo(14, 20);
    QPainterPath arrow;
    arrow.moveTo(4, 12);
    arrow.lineTo(14, 12);
    arrow.moveTo(10, 8);
    arrow.lineTo(14, 12);
    arrow.lineTo(10, 16);
    painter.drawPath(door);
    painter.drawPath(arrow);
}

}  // namespace lumaris::app
