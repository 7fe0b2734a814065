/*
 * Keeps the tile's look in dynamic properties on the frame and its name label, for the style sheet
 * to match. The setters write those properties and then restyle, while availability works through
 * the enabled flag and an opacity effect. A click is only reported through clicked(); it changes
 * no state here, so the owner calls the setters in answer.
 */
#include "ui/widgets/choice_tile.hpp"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace lumaris::app {

ChoiceTile::ChoiceTile(const QString& name, const QString& detail, QWidget* parent)
    : QFrame(parent), name_(new QLabel(name)) {
    setObjectName(QStringLiteral("choiceTile"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    name_->setObjectName(QStringLiteral("tileName"));
    name_->setAlignment(Qt::AlignCenter);
    column->addWidget(name_);
    if (!detail.isEmpty()) {
        auto* line = new QLabel(detail);
        line->setObjectName(QStringLiteral("tileDetail"));
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(line);
    }
}

QString ChoiceTile::name() const {
    return name_->text();
}

void ChoiceTile::setSelected(bool selected) {
    setProperty("selected", selected);
    name_->setProperty("selected", selected);
    restyle();
}

void ChoiceTile::setCurrent(bool current) {
    setProperty("current", current);
    // The label carries "selected" for both states, so the later call of setSelected and
    // setCurrent decides how the name looks.
    name_->setProperty("selected", current);
    restyle();
}

void ChoiceTile::setFilledWhenSelected(bool filled) {
    setProperty("filled", filled);
    restyle();
}

void ChoiceTile::setAvailable(bool available) {
    setEnabled(available);
    setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (available) {
        // Setting an effect, or null, deletes the one installed before, so repeated calls leave at
        // most one.
        setGraphicsEffect(nullptr);
        return;
    }
    auto* faded = new QGraphicsOpacityEffect(this);
    faded->setOpacity(0.4);
    setGraphicsEffect(faded);
}

void ChoiceTile::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // Letting go outside the tile cancels the click.
    if (isEnabled() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void ChoiceTile::restyle() {
    // A tile not yet shown takes its style when it is; polishing it now would style it twice.
    if (!testAttribute(Qt::WA_WState_Polished)) return;
    // Qt does not re-evaluate property selectors when a dynamic property changes; unpolishing and
    // polishing makes it match them again.
    for (QWidget* widget : {static_cast<QWidget*>(this), static_cast<QWidget*>(name_)}) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

}  // namespace lumaris::app
