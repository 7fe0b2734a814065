#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace lumaris::app {

// A circular progress indicator of no known progress: a turning arc in the palette's highlight
// colour.
class BusyIndicator final : public QWidget {
public:
    explicit BusyIndicator(int diameter, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation turn_;
};

}  // namespace lumaris::app
