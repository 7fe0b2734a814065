/*
 * Builds a card once from a device and keeps nothing of it but whether connecting is offered, so a
 * changed device needs a new card. The constructor lays out the symbol, a column of label and
 * status, and the optional controls from left to right. User actions leave as signals: the delete
 * button raises one, a click on the card the other.
 */
#include "ui/widgets/device_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "ui/widgets/glyph_icon.hpp"

namespace lumaris::app {
namespace {

constexpr int kSymbolBox = 48;

QColor statusColor(const QWidget& widget, bool online) {
    return online ? QColor(46, 160, 67) : widget.palette().color(QPalette::PlaceholderText);
}

}  // namespace

DeviceCard::DeviceCard(const Device& device, bool isThisDevice, bool canConnect, bool canDelete, QWidget* parent)
    : QFrame(parent), canConnect_(canConnect) {
    setObjectName(QStringLiteral("card"));
    if (canConnect_) setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);

    auto* symbol = new QLabel(device.platformIcon());
    symbol->setObjectName(QStringLiteral("symbolBox"));
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setFixedSize(kSymbolBox, kSymbolBox);
    row->addWidget(symbol);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* label = new QLabel(device.label() + (isThisDevice ? QStringLiteral("  (this device)") : QString()));
    label->setObjectName(QStringLiteral("strong"));
    // The label is shown literally; with automatic format detection a name containing markup would
    // be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    column->addWidget(label);
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    const QColor color = statusColor(*this, device.isOnline);
    status->addWidget(new GlyphLabel(QStringLiteral("●"), color, 10));
    auto* state = new QLabel(device.isOnline ? QStringLiteral("Online") : QStringLiteral("Offline"));
    state->setObjectName(device.isOnline ? QStringLiteral("online") : QStringLiteral("muted"));
    status->addWidget(state);
    if (device.hasPin) {
        status->addSpacing(8);
        status->addWidget(new GlyphLabel(QStringLiteral("🔒"), palette().color(QPalette::PlaceholderText), 14));
        auto* pin = new QLabel(QStringLiteral("PIN"));
        pin->setObjectName(QStringLiteral("muted"));
        status->addWidget(pin);
    }
    status->addStretch();
    column->addLayout(status);
    // The stretch of 1 gives this column the spare width, which pushes the delete button and
    // chevron to the right edge.
    row->addLayout(column, 1);

    if (canDelete) {
        auto* remove = new IconButton(QStringLiteral("🗑"), QStringLiteral("Delete"));
        // The button handles its own clicks, so pressing Delete does not also count as a click on
        // the card.
        connect(remove, &QToolButton::clicked, this, &DeviceCard::deleteRequested);
        row->addWidget(remove);
    }
    // The chevron needs the device online as well, while the click below depends on canConnect_
    // alone.
    if (device.isOnline && canConnect_)
        row->addWidget(new GlyphLabel(QStringLiteral("›"), palette().color(QPalette::WindowText), 24));
}

void DeviceCard::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // The release must still be over the card, so dragging off before letting go cancels the
    // click.
    if (canConnect_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT connectRequested();
}

}  // namespace lumaris::app
