/*
 * Lays out a button's content as a centred row of an optional leading widget and a label, both
 * letting the mouse through to the button.
 */
#include "ui/widgets/filled_button.hpp"

#include <QHBoxLayout>
#include <QLabel>

namespace lumaris::app {

FilledButton::FilledButton(QWidget* parent) : QPushButton(parent), row_(new QHBoxLayout(this)), label_(new QLabel) {
    setObjectName(QStringLiteral("filled"));
    setCursor(Qt::PointingHandCursor);
    row_->setContentsMargins(24, 10, 24, 10);
    row_->setSpacing(8);
    row_->addStretch();
    row_->addWidget(label_);
    row_->addStretch();
    label_->setObjectName(QStringLiteral("filledLabel"));
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FilledButton::setLeading(QWidget* leading) {
    delete leading_;
    leading_ = leading;
    if (leading_ == nullptr) return;
    leading_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Index 1 lies between the first stretch and the label.
    row_->insertWidget(1, leading_);
}

void FilledButton::setLabel(const QString& label) {
    label_->setText(label);
    setAccessibleName(label);
}

QString FilledButton::label() const {
    return label_->text();
}

// The button's own text stays empty, so the size has to come from the row, with 64 x 40 as the
// least.
QSize FilledButton::sizeHint() const {
    return row_->sizeHint().expandedTo(QSize(64, 40));
}

}  // namespace lumaris::app
