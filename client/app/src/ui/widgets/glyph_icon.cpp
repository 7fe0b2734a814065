/*
 * Renders single symbols as pixmaps and uses them for icons, icon buttons and picture labels. Both
 * widgets keep their symbol and colour and render again when these or the palette change. An
 * invalid colour stands for the palette's text colour at that moment.
 */
#include "ui/widgets/glyph_icon.hpp"

#include <QEvent>
#include <QPainter>

namespace lumaris::app {
namespace {

QPixmap glyphPixmap(const QString& glyph, const QColor& color, int size) {
    // Twice the pixels at a ratio of 2 keep the symbol sharp on dense screens: size 20 gives 40 x
    // 40 pixels, while the painter below still works in 20 x 20 units.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = painter.font();
    // Four fifths leave a margin around the symbol: 16 pixels of font in a size of 20.
    font.setPixelSize(size * 4 / 5);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
    return pixmap;
}

}  // namespace

QIcon glyphIcon(const QString& glyph, const QColor& color, int size) {
    return QIcon(glyphPixmap(glyph, color, size));
}

QIcon glyphSilhouette(const QString& glyph, const QColor& color, int size) {
    QPixmap pixmap = glyphPixmap(glyph, color, size);
    QPainter painter(&pixmap);
    // SourceIn keeps the alpha already drawn and replaces the colour, so smooth edges survive.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), pixmap.deviceIndependentSize().toSize()), color);
    painter.end();
    return QIcon(pixmap);
}

QString copyGlyph() {
    return QStringLiteral("❐");
}

IconButton::IconButton(const QString& glyph, const QString& tooltip, QWidget* parent)
    : QToolButton(parent), glyph_(glyph) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(22, 22));
    repaintGlyph();
}

void IconButton::setGlyphColor(const QColor& color) {
    color_ = color;
    repaintGlyph();
}

void IconButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) repaintGlyph();
}

void IconButton::repaintGlyph() {
    QColor color = color_.isValid() ? color_ : palette().color(QPalette::WindowText);
    // The look of a disabled button is drawn into the icon, which is why `changeEvent` also
    // listens for the enabled state.
    if (!isEnabled()) color.setAlphaF(0.38);
    setIcon(glyphIcon(glyph_, color, iconSize().width()));
}

GlyphLabel::GlyphLabel(const QString& glyph, const QColor& color, int size, QWidget* parent)
    : QLabel(parent), glyph_(glyph), color_(color), size_(size) {
    setFixedSize(size, size);
    repaintGlyph();
}

GlyphLabel::GlyphLabel(const QString& glyph, int size, QWidget* parent) : GlyphLabel(glyph, QColor(), size, parent) {}

void GlyphLabel::setGlyph(const QString& glyph, const QColor& color) {
    if (glyph == glyph_ && color == color_) return;
    glyph_ = glyph;
    color_ = color;
    repaintGlyph();
}

void GlyphLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A fixed colour does not depend on the palette and needs no new picture.
    if (event->type() == QEvent::PaletteChange && !color_.isValid()) repaintGlyph();
}

void GlyphLabel::repaintGlyph() {
    setPixmap(glyphPixmap(glyph_, color_.isValid() ? color_ : palette().color(QPalette::WindowText), size_));
}

}  // namespace lumaris::app
