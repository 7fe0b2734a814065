#pragma once

#include <QIcon>
#include <QLabel>
#include <QToolButton>

namespace lumaris::app {

// An icon drawn from one symbol of the system's fonts, in `color`.
QIcon glyphIcon(const QString& glyph, const QColor& color, int size = 20);
// The shape of one symbol alone, filled with `color`: also a symbol that a colour font draws in
// colours of its own, which no theme chose, takes the theme's.
QIcon glyphSilhouette(const QString& glyph, const QColor& color, int size = 20);

// The symbol of a copy action: two overlapping sheets, from a range the common fonts cover.
QString copyGlyph();

// A round button that shows only an icon; its purpose is in its tooltip and accessible name.
class IconButton final : public QToolButton {
public:
    IconButton(const QString& glyph, const QString& tooltip, QWidget* parent = nullptr);

    // Draws the glyph again in `color` (the palette's text colour by default).
    void setGlyphColor(const QColor& color);

protected:
    void changeEvent(QEvent* event) override;

private:
    void repaintGlyph();

    QString glyph_;
    QColor color_;
};

// A symbol shown as a picture, so that it never counts as text.
class GlyphLabel final : public QLabel {
public:
    GlyphLabel(const QString& glyph, const QColor& color, int size, QWidget* parent = nullptr);
    // In the palette's text colour, following it when the theme changes.
    GlyphLabel(const QString& glyph, int size, QWidget* parent = nullptr);

    void setGlyph(const QString& glyph, const QColor& color);

protected:
    void changeEvent(QEvent* event) override;

private:
    void repaintGlyph();

    QString glyph_;
    QColor color_;
    int size_;
};

}  // namespace lumaris::app
