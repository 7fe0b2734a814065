#pragma once

#include <QIcon>
#include <QWidget>

namespace lumaris::app {

// The application's icon: a screen with an arrow, drawn in the palette's highlight colour, square
// at any size.
class AppIcon final : public QWidget {
public:
    explicit AppIcon(int size, QWidget* parent = nullptr);

    // The icon as a window icon, in the seed's colour.
    static QIcon windowIcon();

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Draws the icon into `rect` with `color`.
void paintAppIcon(QPainter& painter, const QRectF& rect, const QColor& color);

}  // namespace lumaris::app
