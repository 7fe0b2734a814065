#pragma once

#include <QWidget>

namespace lumaris::app {

// The sign-in glyph: an arrow entering a door, in the palette's highlighted-text colour (the
// colour of text on a filled button).
class LoginGlyph final : public QWidget {
public:
    explicit LoginGlyph(int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace lumaris::app
