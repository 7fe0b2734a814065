/*
 * An endless animation sweeps an angle through a full circle every 1.2 seconds, and each new value
 * repaints the arc from that angle.
 */
#include "ui/widgets/busy_indicator.hpp"

#include <QPainter>

namespace lumaris::app {

BusyIndicator::BusyIndicator(int diameter, QWidget* parent) : QWidget(parent) {
    setFixedSize(diameter, diameter);
    turn_.setStartValue(0.0);
    turn_.setEndValue(360.0);
    turn_.setDuration(1200);
    turn_.setLoopCount(-1);
    connect(&turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    turn_.start();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max(2.0, width() / 10.0);
    painter.setPen(QPen(color_.value_or(palette().color(QPalette::Highlight)), stroke, Qt::SolidLine, Qt::RoundCap));
    const QRectF circle = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // drawArc counts sixteenths of a degree anticlockwise, so the minus sign turns the arc
    // clockwise: at 90 degrees the start is -1440. The span of 270 degrees leaves a quarter open.
    const int start = static_cast<int>(-turn_.currentValue().toDouble() * 16);
    painter.drawArc(circle, start, 270 * 16);
}

}  // namespace lumaris::app
