#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "session/gamepad_service.hpp"

namespace lumaris::app {

// The gamepad plugin on SDL's game-controller API: one thread of its own opens every controller
// that appears and reports its buttons (by name), sticks (0 to 65535) and triggers (both on one
// axis, left above the middle, right below), queued to the UI loop. The thread ends with the
// object, within one wait of the event loop.
class SdlGamepadSource final : public GamepadEventSource {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kEventWait{100};
    static constexpr std::chrono::seconds kStartLimit{5};

    explicit SdlGamepadSource(QObject* parent = nullptr);
    ~SdlGamepadSource() override;

    // SDL's game-controller subsystem came up; without it no event is ever reported.
    bool started() const { return started_; }

private:
    void run(std::stop_token stop);

    std::atomic<bool> started_ = false;
    std::jthread thread_;
};

}  // namespace lumaris::app
