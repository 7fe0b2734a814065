/*
 * Builds the home page's PIN label, recent connection rows and clickable cards. The PIN label
 * keeps the digits itself and swaps its text between mask and digits on press and release. Rows
 * and cards are frames that act as buttons: a left release inside them emits their signal, and
 * what follows from it is left to whoever is connected.
 */
#include "ui/widgets/home_widgets.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/layout_helpers.hpp"

namespace lumaris::app {
namespace {

// The widget that got the press also gets the release, even outside its bounds, so the position
// check lets a user drag away to cancel.
bool isClick(const QWidget& widget, const QMouseEvent& event) {
    return event.button() == Qt::LeftButton && widget.rect().contains(event.position().toPoint());
}

// No value means that the state is not known yet, which differs from a known false.
QString statusText(const std::optional<bool>& online) {
    if (!online) return QStringLiteral("Checking…");
    return *online ? QStringLiteral("Online") : QStringLiteral("Offline");
}

}  // namespace

PinDots::PinDots(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("pinDots"));
    setToolTip(QStringLiteral("Press and hold to show the PIN"));
    showMasked(true);
}

void PinDots::setPin(const QString& pin) {
    pin_ = pin;
    // A new PIN starts masked, even if the old one was being shown.
    showMasked(true);
}

void PinDots::mousePressEvent(QMouseEvent* event) {
    QLabel::mousePressEvent(event);
    if (!pin_.isEmpty()) showMasked(false);
}

void PinDots::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    showMasked(true);
}

// The one place that sets the text, so the placeholder wins over both forms when there is no PIN.
// A PIN of 1234 gives four bullets when masked.
void PinDots::showMasked(bool masked) {
    if (pin_.isEmpty()) {
        setText(QStringLiteral("----"));
        return;
    }
    setText(masked ? QString(pin_.size(), QChar(0x2022)) : pin_);
}

RecentConnectionRow::RecentConnectionRow(const HomeRecent& recent, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("recentRow"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 4, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(
        roleLabel(recent.hostName.isEmpty() ? recent.accessId : recent.hostName, QStringLiteral("strong")));
    auto* details = new QHBoxLayout;
    details->addWidget(roleLabel(recent.accessId, QStringLiteral("muted")));
    details->addWidget(roleLabel(statusText(recent.online),
                                 recent.online.value_or(false) ? QStringLiteral("online") : QStringLiteral("muted")));
    details->addStretch();
    texts->addLayout(details);
    row->addLayout(texts, 1);
    auto* remove = new QPushButton(QStringLiteral("Remove"));
    connect(remove, &QPushButton::clicked, this, &RecentConnectionRow::removeRequested);
    row->addWidget(remove);
    // A state still unknown is dimmed like an offline one; the row can be clicked all the same.
    if (!recent.online.value_or(false)) {
        auto* dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.5);
        setGraphicsEffect(dim);
    }
}

void RecentConnectionRow::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // The "Remove" button consumes its own left clicks, so removing a row does not also connect to
    // it.
    if (isClick(*this, *event)) Q_EMIT connectRequested();
}

ClickableCard::ClickableCard(const QString& title, const QString& line, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("card"));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 20, 20, 20);
    auto* texts = new QVBoxLayout;
    texts->addWidget(roleLabel(title, QStringLiteral("sectionTitle")));
    texts->addWidget(roleLabel(line, QStringLiteral("muted")));
    row->addLayout(texts, 1);
    row->addWidget(new GlyphLabel(QStringLiteral("›"), palette().color(QPalette::WindowText), 24));
}

void ClickableCard::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    if (isClick(*this, *event)) Q_EMIT clicked();
}

}  // namespace lumaris::app
