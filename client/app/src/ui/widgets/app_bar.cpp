/*
 * Puts a left group, a stretch and a right group in one row of fixed height, while the title stays
 * outside that row and is placed by hand each time the bar is resized.
 */
#include "ui/widgets/app_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

constexpr int kHeight = 56;

}  // namespace

AppBar::AppBar(const QString& title, QWidget* parent)
    : QWidget(parent), leading_(new QHBoxLayout), trailing_(new QHBoxLayout), title_(new QLabel(title, this)) {
    setFixedHeight(kHeight);
    title_->setObjectName(QStringLiteral("appBarTitle"));
    title_->setAlignment(Qt::AlignCenter);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    leading_->setSpacing(4);
    trailing_->setSpacing(4);
    row->addLayout(leading_);
    row->addStretch();
    row->addLayout(trailing_);
}

IconButton* AppBar::addBackButton() {
    auto* back = new IconButton(QStringLiteral("←"), QStringLiteral("Back"));
    back->setShortcut(Qt::Key_Escape);
    leading_->insertWidget(0, back);
    return back;
}

void AppBar::addAction(QWidget* action) {
    trailing_->addWidget(action);
}

void AppBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeTitle();
}

void AppBar::placeTitle() {
    // Centred on the bar, as wide as the room left between the two sides allows.
    const int left = leading_->geometry().right() + 8;
    const int right = trailing_->geometry().left() - 8;
    const int centre = width() / 2;
    // In a bar 800 wide whose left group ends at 47 and whose right group starts at 700, the
    // centre is 400 and half is min(345, 292) = 292, so the title starts at 108 and is 584 wide.
    // When a side reaches past the centre, half is 0 and no title shows.
    const int half = std::max(0, std::min(centre - left, right - centre));
    title_->setGeometry(centre - half, 0, 2 * half, height());
}

}  // namespace lumaris::app
