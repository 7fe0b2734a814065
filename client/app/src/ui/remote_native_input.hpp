#pragma once

#include <QPointF>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/log_service.hpp"
#include "engine/method_channel.hpp"
#include "ui/remote_input_router.hpp"

namespace lumaris::app {

// What the native hook's calls need of the video view.
class RemoteNativePointerTarget {
public:
    struct SecondaryButtonAnswer {
        bool accepted = false;
        std::optional<QPointF> remotePosition;
    };

    virtual ~RemoteNativePointerTarget() = default;

    virtual void setHardwareMouseActive() = 0;
    virtual void activateRelativeHardwareMouse() = 0;
    virtual void handleNativeAbsoluteMouse(QPointF local) = 0;
    // `windowPoint` in the window's content from its top-left corner. A press outside the video
    // surface, or over something drawn on it, is refused; a release is clamped into the surface.
    virtual SecondaryButtonAnswer handleNativeSecondaryMouseButton(QPointF windowPoint, bool pressed) = 0;
};

// The calls that the program sends on "lumaris_remote/keyboard_hook" while a remote page is shown
// (the secondary button, and the hardware mouse and keyboard calls of other host applications),
// and the page's native right-button bookkeeping: every forwarded press is followed by a release
// and two more releases 80 and 300 ms later, unless a new press comes first. UI thread only.
class RemoteNativeInput {
public:
    static constexpr std::chrono::milliseconds kFirstRecovery{80};
    static constexpr std::chrono::milliseconds kSecondRecovery{300};
    static constexpr std::chrono::milliseconds kKeyTapHold{45};

    struct Parts {
        Clock& clock;
        RemoteInputRouter& input;
        // The video view, while there is one.
        std::function<RemoteNativePointerTarget*()> view;
        // The page is leaving: no recovery release is sent any more.
        std::function<bool()> exiting;
        ConsoleWriter print = printToConsole;
    };

    explicit RemoteNativeInput(Parts parts);

    // Answers every call with nothing, except a malformed scroll or key event, which fails.
    void handle(const engine::MethodCall& call, engine::MethodReply reply);
    // Releases a forwarded right button (the page is leaving or opening the file manager).
    void releaseRightButton();

    bool rightButtonDown() const { return rightButtonDown_; }

private:
    void mouseButton(const engine::ValueMap& arguments);
    void rightButton(std::optional<double> x, std::optional<double> y, bool pressed);
    void scheduleRecovery();
    void recover(std::uint64_t generation);
    std::optional<QString> scroll(const engine::ValueMap& arguments);
    void keyTap(const engine::ValueMap& arguments);
    std::optional<QString> keyEvent(const engine::ValueMap& arguments);
    bool logged(int count) const { return count <= 3 || count % 100 == 0; }

    Parts parts_;
    bool rightButtonDown_ = false;
    std::uint64_t rightButtonGeneration_ = 0;
    int keyEventCount_ = 0;
    int scrollEventCount_ = 0;
    std::unique_ptr<ClockTimer> firstRecovery_;
    std::unique_ptr<ClockTimer> secondRecovery_;
    // The releases of key taps still held, by tap number.
    std::map<std::uint64_t, std::unique_ptr<ClockTimer>> keyTapReleases_;
    std::uint64_t keyTaps_ = 0;
};

}  // namespace lumaris::app
