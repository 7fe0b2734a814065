#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/remote_hardware_key.hpp"
#include "ui/remote_pointer_button_tracker.hpp"
#include "ui/remote_session_ports.hpp"

namespace lumaris::app {

// Routes the video view's input GameStream first and to the WebRTC viewer session for what the
// GameStream path did not take. Pointer positions are sent at most once per 8 ms; between sends
// only the newest is kept, and a trailing send delivers the last of a burst. Absolute GameStream
// positions are normalised over the video as fitted into the view. UI thread only.
class RemoteInputRouter {
public:
    static constexpr std::chrono::milliseconds kMoveInterval{8};

    struct Parts {
        QString sessionId;
        Clock& clock;
        // Either may be absent; input nobody takes is dropped.
        RemoteGameStreamInput* gameStream = nullptr;
        RemoteViewerInput* viewer = nullptr;
        // The published GameStream picture size, when there is one.
        std::function<std::optional<QSizeF>()> videoSize;
    };

    explicit RemoteInputRouter(Parts parts);

    void setViewSize(QSizeF size) { viewSize_ = size; }
    QSizeF viewSize() const { return viewSize_; }

    void pointer(const RemotePointerInput& event, int pointerId = 0, bool controlHeld = false);
    // A position from the native hook: sent at once, dropping what the throttle held.
    void absoluteFromHook(QPointF local);
    // The normalised remote position under `local`; none before the first layout or without a
    // published picture.
    std::optional<QPointF> remotePosition(QPointF local) const;

    void key(const QKeyEvent& event);
    void keyTap(RemoteEditingKey key);
    void rawKey(bool pressed, int scanCode, int vkCode);
    void mouseButton(int button, bool pressed);
    // A secondary button at a normalised position, or wherever the pointer is when none.
    void secondaryButtonAt(bool pressed, std::optional<QPointF> normalized);
    void mouseDelta(double dx, double dy);
    void mouseScroll(double dx, double dy);
    // Releases what the GameStream path holds pressed.
    void releaseGameStreamInput();

private:
    void sendAbsolute(QPointF local);
    bool sendGameStreamAbsolute(QPointF local);
    void settleMoves();
    void scheduleTrailingMove();
    void button(const RemotePointerInput& event, int button, bool pressed);

    Parts parts_;
    QSizeF viewSize_;
    std::chrono::steady_clock::time_point lastMoveAt_{};
    std::optional<QPointF> pendingMove_;
    std::unique_ptr<ClockTimer> trailingMove_;
    RemotePointerButtonTracker buttons_;
};

}  // namespace lumaris::app
