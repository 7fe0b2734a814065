#pragma once

#include <QString>

#include "host/host_input_injector.hpp"

namespace lumaris::app::testing {

// An injector that describes each pointer and key event it is given as one line ("key 65 30 down",
// "scaled 960 540 of 1920x1080"), for tests to compare; what it does with a line and with text is
// the test's.
class DescribingHostInput : public HostInputInjector {
public:
    void injectMouseMove(std::int32_t x, std::int32_t y, bool absolute) override {
        record(QStringLiteral("move %1 %2 %3").arg(x).arg(y).arg(absolute ? "absolute" : "relative"));
    }
    void injectMouseMoveScaled(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) override {
        record(QStringLiteral("scaled %1 %2 of %3x%4").arg(x).arg(y).arg(width).arg(height));
    }
    void injectMouseButton(std::int32_t button, bool pressed) override {
        record(QStringLiteral("button %1 %2").arg(button).arg(pressed ? "down" : "up"));
    }
    void injectKey(std::int32_t keyCode, std::int32_t scanCode, bool pressed) override {
        record(QStringLiteral("key %1 %2 %3").arg(keyCode).arg(scanCode).arg(pressed ? "down" : "up"));
    }
    void injectMouseScroll2D(std::int32_t deltaX, std::int32_t deltaY) override {
        record(QStringLiteral("scroll %1 %2").arg(deltaX).arg(deltaY));
    }

protected:
    virtual void record(const QString& event) = 0;
};

}  // namespace lumaris::app::testing
