/*
 * Lays out a badge, the application's name and a busy indicator in a column, held in the middle by
 * a stretch at each end. The contents are fixed once the constructor has run. The page and the
 * badge each paint their own background, reading the palette's Highlight colour at every repaint.
 */
#include "ui/screens/splash_screen.hpp"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/widgets/app_icon.hpp"
#include "ui/widgets/busy_indicator.hpp"

namespace lumaris::app {
namespace {

const QString kSplashScreenTitle = QStringLiteral("Lumaris Remote");

constexpr int kIconSize = 64;
constexpr int kBadgePadding = 24;

// The icon on a round badge of the primary colour.
class Badge final : public QWidget {
public:
    explicit Badge(QWidget* parent) : QWidget(parent) {
        // The side is 64 + 2 * 24 = 112, so the margins leave exactly 64 for the icon. The square
        // shape is what makes the ellipse painted below a circle.
        setFixedSize(kIconSize + 2 * kBadgePadding, kIconSize + 2 * kBadgePadding);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(kBadgePadding, kBadgePadding, kBadgePadding, kBadgePadding);
        layout->addWidget(new AppIcon(kIconSize));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::Highlight);
        fill.setAlphaF(0.15);
        // Without this the painter's default pen would draw an outline round the disc.
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()));
    }
};

}  // namespace

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->addStretch();
    column->addWidget(new Badge(this), 0, Qt::AlignHCenter);
    column->addSpacing(24);
    auto* title = new QLabel(kSplashScreenTitle);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addSpacing(32);
    column->addWidget(new BusyIndicator(36), 0, Qt::AlignHCenter);
    column->addStretch();
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor faint = palette().color(QPalette::Highlight);
    faint.setAlphaF(0.1);
    // Built from the current rectangle at each paint, so the fade always runs from corner to
    // corner, whatever the page's size.
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, faint);
    gradient.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), gradient);
}

}  // namespace lumaris::app
