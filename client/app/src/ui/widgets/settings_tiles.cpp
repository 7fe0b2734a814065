/*
 * Provides the rows of a settings page: a tile with title, subtitle and optional widgets at either
 * end, and a variant that ends in a switch. The tile owns its end widgets and deletes the old one
 * when another is set. User action leaves as `clicked` or `toggled`, while values set by the
 * program come in through setters and are not reported back.
 */
#include "ui/widgets/settings_tiles.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/layout_helpers.hpp"

namespace lumaris::app {
namespace {

// A switch: a rounded track in the primary colour when on, with a round knob at the chosen end.
class Switch final : public QCheckBox {
public:
    Switch() {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(44, 26);
    }

protected:
    // In the fixed 44 x 26 size the track is 42 x 24 at (1, 1) and the knob 18 wide, which leaves
    // 3 pixels around it. Its left edge is at 4 when off and at 43 - 3 - 18 = 22 when on.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
        QColor off = palette().color(QPalette::WindowText);
        off.setAlphaF(0.25);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isChecked() ? palette().color(QPalette::Highlight) : off);
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        const qreal knob = track.height() - 6;
        const qreal x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
        painter.setBrush(isChecked() ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::Window));
        painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
    }
    // QCheckBox takes clicks only on its styled indicator and label, which are not what is painted
    // here; this makes the whole track respond.
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
};

}  // namespace

SettingsTile::SettingsTile(const QString& title, const QString& subtitle, bool tappable, QWidget* parent)
    : QFrame(parent),
      row_(new QHBoxLayout(this)),
      title_(roleLabel(title)),
      subtitle_(roleLabel(subtitle, QStringLiteral("muted"))),
      tappable_(tappable) {
    setObjectName(QStringLiteral("tile"));
    row_->setContentsMargins(16, 10, 16, 10);
    row_->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    // An empty subtitle is hidden rather than left blank, so that it takes no height and the title
    // sits centred.
    subtitle_->setVisible(!subtitle.isEmpty());
    // The stretch gives the texts all spare width and pushes the trailing widget to the right
    // edge.
    row_->addLayout(texts, 1);
    if (tappable_) {
        setCursor(Qt::PointingHandCursor);
        // Set through setTrailing so that a later call replaces the chevron instead of adding a
        // widget beside it.
        setTrailing(new GlyphLabel(QStringLiteral("›"), palette().color(QPalette::WindowText), 22));
    }
}

void SettingsTile::setTitle(const QString& title) {
    title_->setText(title);
}

void SettingsTile::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
}

// The tile takes ownership. Null just removes the current widget; passing the one already set is
// not allowed, as it is deleted first.
void SettingsTile::setLeading(QWidget* leading) {
    delete leading_;
    leading_ = leading;
    if (leading_ != nullptr) row_->insertWidget(0, leading_);
}

void SettingsTile::setTrailing(QWidget* trailing) {
    delete trailing_;
    trailing_ = trailing;
    if (trailing_ != nullptr) row_->addWidget(trailing_);
}

void SettingsTile::setTitleRole(const QString& role) {
    title_->setObjectName(role);
}

void SettingsTile::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // The release must still be inside the tile, so dragging off before letting go cancels the
    // tap.
    if (tappable_ && isEnabled() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

// Passes false for tappable: there is no chevron, and a tap on the texts does not flip the switch.
SwitchTile::SwitchTile(const QString& title, QWidget* parent)
    : SettingsTile(title, QString(), false, parent), switch_(new Switch) {
    switch_->setObjectName(QStringLiteral("switch"));
    // The checkbox has no text, so the title serves as its name for screen readers.
    switch_->setAccessibleName(title);
    setTrailing(switch_);
    connect(switch_, &QCheckBox::toggled, this, &SwitchTile::toggled);
}

void SwitchTile::setValue(bool on, const QString& subtitle) {
    // Blocks `toggled` while the value is set, so that showing a stored value is not taken for a
    // user's change. The switch still repaints, as that does not depend on the signal.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(on);
    setSubtitle(subtitle);
}

QLabel* settingsHeading(const QString& text) {
    return roleLabel(text, QStringLiteral("settingsHeading"));
}

}  // namespace lumaris::app
