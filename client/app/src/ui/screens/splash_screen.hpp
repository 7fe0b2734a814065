#pragma once

#include <QWidget>

namespace lumaris::app {

// The page shown while the sign-in state loads: the icon in a round badge, the application's
// name and a progress indicator, over a faint diagonal gradient of the primary colour.
class SplashScreen final : public QWidget {
public:
    explicit SplashScreen(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace lumaris::app
