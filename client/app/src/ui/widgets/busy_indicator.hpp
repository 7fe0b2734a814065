#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace lumaris::app {

// A circular progress indicator of no known progress: a turning arc in the palette's highlight
// colour, or in a colour of its own.
class BusyIndicator final : public QWidget {
public:
    explicit BusyIndicator(int diameter, QWidget* parent = nullptr);

    // Set directly: a style sheet on a parent replaces the palette that a caller would set.
    void setColor(const QColor& color) { color_ = color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation turn_;
    std::optional<QColor> color_;
};

}  // namespace lumaris::app
