#pragma once

#include <QString>

#include <cstdint>

namespace lumaris::app {

// What host mode logs when a text could not be injected.
inline constexpr char kRemoteTextRefused[] = "Failed to inject remote text input";

// Where host mode posts a viewer's pointer and keyboard events: the native library, the queue
// that posts them off the UI loop, or a recording in tests. One thread at a time.
class HostInputInjector {
public:
    virtual ~HostInputInjector() = default;

    // A move that is not absolute is a delta from the pointer's position.
    virtual void injectMouseMove(std::int32_t x, std::int32_t y, bool absolute) = 0;
    // (x, y) of a frame of the source size, mapped onto the captured display.
    virtual void injectMouseMoveScaled(std::int32_t x, std::int32_t y, std::int32_t sourceWidth,
                                       std::int32_t sourceHeight) = 0;
    virtual void injectMouseButton(std::int32_t button, bool pressed) = 0;
    virtual void injectKey(std::int32_t keyCode, std::int32_t scanCode, bool pressed) = 0;
    virtual void injectMouseScroll2D(std::int32_t deltaX, std::int32_t deltaY) = 0;
    // False when the text was refused.
    virtual bool injectText(const QString& text) = 0;
};

}  // namespace lumaris::app
