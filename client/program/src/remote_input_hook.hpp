#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

#include "engine/method_channel.hpp"

class QMouseEvent;
class QWidget;

namespace lumaris::program {

// The remote-input hook of the main window on the channel "lumaris_remote/keyboard_hook": while
// App has it switched on, secondary-button presses and releases inside the engine's view are
// taken from the application before any widget sees them and sent to App as `mouseButton` with
// the point in the view (top-left origin). Every press sent is matched by exactly one release.
// Main thread only.
class RemoteInputHook final : public QObject {
public:
    using UptimeClock = std::function<std::chrono::steady_clock::time_point()>;

    // `window` and `view` must outlive the hook.
    RemoteInputHook(engine::BinaryMessenger messenger, QWidget& window, QWidget& view,
                    UptimeClock uptime = std::chrono::steady_clock::now);
    ~RemoteInputHook() override;

    // The window stopped being the key window: a held press is released at once, and its
    // physical release is swallowed if it still comes within a second.
    void windowResignedKey();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setRemoteInputActive(bool active);
    // Whether the event is taken from the application.
    bool handleButton(QObject* watched, const QMouseEvent& event);
    std::optional<QPointF> viewPoint(QObject* watched, const QMouseEvent& event) const;
    void sendRemoteRightButton(bool pressed);
    void releaseHeldButton();

    engine::MethodChannel channel_;
    QWidget& window_;
    QWidget& view_;
    UptimeClock uptime_;
    bool monitorInstalled_ = false;
    bool remoteInputActive_ = false;
    bool remotePointerCaptureEnabled_ = false;
    bool remoteRightButtonDown_ = false;
    std::optional<QPointF> remoteRightButtonPoint_;
    std::optional<std::chrono::steady_clock::time_point> orphanRightMouseUpDeadline_;
};

}  // namespace lumaris::program
