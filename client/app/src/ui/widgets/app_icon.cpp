/*
 * One drawing routine serves both the widget, which passes its own rectangle and highlight colour,
 * and the window icon, which is rendered into a 256-pixel pixmap in a fixed colour.
 */
#include "ui/widgets/app_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace lumaris::app {

AppIcon::AppIcon(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
}

QIcon AppIcon::windowIcon() {
    QPixmap pixmap(256, 256);
    // A new pixmap has undefined contents, so it is cleared before the strokes go on.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintAppIcon(painter, QRectF(pixmap.rect()), QColor(99, 102, 241));
    return QIcon(pixmap);
}

void AppIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintAppIcon(painter, QRectF(rect()), palette().color(QPalette::Highlight));
}

void paintAppIcon(QPainter& painter, const QRectF& rect, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shapes are laid out on a 24 by 24 grid, scaled by the shorter side and centred: a 48 by
    // 30 rectangle gives a unit of 1.25, hence a 30-pixel square and a pen 2.5 pixels wide.
    const qreal unit = std::min(rect.width(), rect.height()) / 24.0;
    painter.translate(rect.center() - QPointF(12 * unit, 12 * unit));
    painter.scale(unit, unit);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(2.5, 4, 19, 13), 2, 2);
    painter.drawLine(QPointF(8, 21), QPointF(16, 21));
    painter.drawLine(QPointF(12, 17), QPointF(12, 21));
    QPainterPath arrow;
    arrow.moveTo(8.5, 13.5);
    arrow.lineTo(15, 7.5);
    arrow.moveTo(10.5, 7.5);
    arrow.lineTo(15, 7.5);
    arrow.lineTo(15, 12);
    painter.drawPath(arrow);
    painter.restore();
}

}  // namespace lumaris::app
