#include "ui/widgets/app_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

constexpr int kHeight = 56;

}  // namespace

AppBar::AppBar(const QString& title, QWidget* parent)
    : QWidget(parent),
      left_(new QWidget),
      right_(new QWidget),
      leading_(new QHBoxLayout(left_)),
      trailing_(new QHBoxLayout(right_)),
      title_(new QLabel(title)) {
    setFixedHeight(kHeight);
    title_->setObjectName(QStringLiteral("appBarTitle"));
    title_->setAlignment(Qt::AlignCenter);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    leading_->setContentsMargins(0, 0, 0, 0);
    leading_->addStretch();
    trailing_->setContentsMargins(0, 0, 0, 0);
    trailing_->addStretch();
    row->addWidget(left_);
    row->addWidget(title_, 1);
    row->addWidget(right_);
}

void AppBar::balanceSides() {
    // Both sides equally wide, so that the title stays centred whatever the actions.
    const int width = std::max(left_->sizeHint().width(), right_->sizeHint().width());
    left_->setFixedWidth(width);
    right_->setFixedWidth(width);
}

IconButton* AppBar::addBackButton() {
    auto* back = new IconButton(QStringLiteral("←"), QStringLiteral("Back"));
    leading_->insertWidget(0, back);
    balanceSides();
    return back;
}

void AppBar::addAction(QWidget* action) {
    trailing_->addWidget(action);
    balanceSides();
}

}  // namespace lumaris::app
