/*
 * Routes pointer, key and wheel input to the remote host over one of two paths. Input is offered
 * to the GameStream port first, and the WebRTC viewer gets it when that port is null or answers
 * false. Pointer moves are limited to one per kMoveInterval, with the newest held back for a
 * trailing timer. Buttons and scrolls from pointer() first flush a held move, so the host sees
 * events in the order they happened.
 */
#include "ui/remote_input_router.hpp"

#include <QKeyEvent>

#include "core/remote_view_transform.hpp"

namespace lumaris::app {

RemoteInputRouter::RemoteInputRouter(Parts parts) : parts_(std::move(parts)) {}

// Maps a point in the view to normalized video coordinates. Gives nullopt while the view has no
// area or the video size is unknown, which makes the callers use a path that needs no position.
std::optional<QPointF> RemoteInputRouter::remotePosition(QPointF local) const {
    if (viewSize_.width() <= 0 || viewSize_.height() <= 0 || !parts_.videoSize) return std::nullopt;
    const std::optional<QSizeF> video = parts_.videoSize();
    if (!video) return std::nullopt;
    return RemoteViewTransform{}.toRemoteNormalized(local, *video, viewSize_);
}

void RemoteInputRouter::pointer(const RemotePointerInput& event, int pointerId, bool controlHeld) {
    switch (event.kind) {
        case RemoteViewPointerKind::Move: {
            const auto now = parts_.clock.steadyNow();
            // Taking an interval of 8 ms and a last send at 0: moves at 3 and 6 are held, the
            // second replacing the first, and the timer armed at 3 sends the newest at about 8. A
            // move at 20 would go out at once.
            if (now - lastMoveAt_ >= kMoveInterval) {
                // Drops a timer that is due but has not run, since this newer position replaces
                // what it would send.
                trailingMove_.reset();
                lastMoveAt_ = now;
                pendingMove_.reset();
                sendAbsolute(event.position);
            } else {
                pendingMove_ = event.position;
                scheduleTrailingMove();
            }
            return;
        }
        case RemoteViewPointerKind::Down:
            // The held move must precede the press, or it would arrive afterwards and pull the
            // pointer back to an older place.
            settleMoves();
            button(event, buttons_.press(pointerId, event.buttons, controlHeld), true);
            return;
        case RemoteViewPointerKind::Up:
        case RemoteViewPointerKind::Cancel: {
            settleMoves();
            // A cancelled pointer holds no buttons any more, whatever mask the event carries.
            const int mask = event.kind == RemoteViewPointerKind::Cancel ? 0 : event.buttons;
            // The tracker gets the pointer id again so that the release can be matched with what
            // press() chose for that pointer.
            button(event, buttons_.release(pointerId, mask), false);
            return;
        }
        case RemoteViewPointerKind::Scroll:
            settleMoves();
            if (parts_.gameStream != nullptr &&
                parts_.gameStream->sendGameStreamMouseScroll(event.scrollDelta.x(), event.scrollDelta.y()))
                return;
            if (parts_.viewer != nullptr) parts_.viewer->sendMouseEvent(event);
            return;
    }
}

void RemoteInputRouter::scheduleTrailingMove() {
    // One timer is enough: it reads pendingMove_ when it fires, so later moves only replace the
    // position.
    if (trailingMove_) return;
    const auto due = lastMoveAt_ + kMoveInterval;
    // Rounded up so the timer does not fire before the interval is over: 2.3 ms left becomes 3 ms.
    // The lower bound of zero covers a due time that passes before this line reads the clock.
    const auto wait = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(due - parts_.clock.steadyNow()));
    trailingMove_ = parts_.clock.startTimer(wait, [this] {
        // The timer object must outlive its own callback.
        auto finished = std::move(trailingMove_);
        if (!pendingMove_) return;
        const QPointF position = *pendingMove_;
        pendingMove_.reset();
        lastMoveAt_ = parts_.clock.steadyNow();
        sendAbsolute(position);
    });
}

// Sends the held move now, if there is one, and cancels the timer. The interval restarts only when
// something was sent.
void RemoteInputRouter::settleMoves() {
    trailingMove_.reset();
    if (!pendingMove_) return;
    const QPointF position = *pendingMove_;
    pendingMove_.reset();
    sendAbsolute(position);
    lastMoveAt_ = parts_.clock.steadyNow();
}

// Skips the rate limit. A held move is older than this position, so it is dropped instead of being
// sent after it.
void RemoteInputRouter::absoluteFromHook(QPointF local) {
    pendingMove_.reset();
    trailingMove_.reset();
    lastMoveAt_ = parts_.clock.steadyNow();
    sendAbsolute(local);
}

bool RemoteInputRouter::sendGameStreamAbsolute(QPointF local) {
    const std::optional<QPointF> remote = remotePosition(local);
    if (!remote || parts_.gameStream == nullptr) return false;
    return parts_.gameStream->sendGameStreamMouseAbsolute(remote->x(), remote->y());
}

// The two paths take different coordinates: GameStream gets normalized ones, the viewer gets the
// raw view position.
void RemoteInputRouter::sendAbsolute(QPointF local) {
    if (sendGameStreamAbsolute(local)) return;
    if (parts_.viewer != nullptr) parts_.viewer->sendMouseMove(local.x(), local.y());
}

// Tries three ways in turn: button and position in one GameStream call, then a GameStream move
// followed by a button, then the same pair through the viewer. The first way whose button call
// succeeds ends the search, so a click is not delivered twice.
void RemoteInputRouter::button(const RemotePointerInput& event, int button, bool pressed) {
    RemoteGameStreamInput* gameStream = parts_.gameStream;
    if (gameStream != nullptr) {
        const std::optional<QPointF> remote = remotePosition(event.position);
        if (remote && gameStream->sendGameStreamMouseButtonAt(button, pressed, *remote)) return;
        // The result is ignored on purpose of the flow: even without a mapped position the button
        // itself can still be sent.
        sendGameStreamAbsolute(event.position);
        if (gameStream->sendGameStreamMouseButton(button, pressed)) return;
    }
    if (parts_.viewer == nullptr) return;
    parts_.viewer->sendMouseMove(event.position.x(), event.position.y());
    parts_.viewer->sendMouseButton(button, pressed, event.position);
}

void RemoteInputRouter::key(const QKeyEvent& event) {
    if (parts_.viewer == nullptr) return;
    // The viewer processes the event and is given a callback that reports whether GameStream took
    // the key. Without a viewer, no key from this method reaches GameStream either.
    parts_.viewer->sendKeyboardEvent(event, [this](bool pressed, int scanCode, int) {
        return parts_.gameStream != nullptr &&
               parts_.gameStream->sendGameStreamRawKey(parts_.sessionId, pressed, scanCode);
    });
}

void RemoteInputRouter::keyTap(RemoteEditingKey key) {
    for (const RemoteKeyEvent& step : remoteKeyTap(key)) {
        // Decided per step, so if GameStream refuses only the release, that release still goes out
        // through the viewer.
        if (parts_.gameStream != nullptr &&
            parts_.gameStream->sendGameStreamRawKey(parts_.sessionId, step.pressed, step.scanCode))
            continue;
        if (parts_.viewer != nullptr) parts_.viewer->sendKeyMessage(step.scanCode, step.virtualKey, step.pressed);
    }
}

void RemoteInputRouter::rawKey(bool pressed, int scanCode, int vkCode) {
    if (parts_.gameStream != nullptr && parts_.gameStream->sendGameStreamRawKey(parts_.sessionId, pressed, scanCode))
        return;
    if (parts_.viewer != nullptr) parts_.viewer->sendRawKeyEvent(pressed, scanCode, vkCode);
}

void RemoteInputRouter::mouseButton(int button, bool pressed) {
    if (parts_.gameStream != nullptr && parts_.gameStream->sendGameStreamMouseButton(button, pressed)) return;
    // No position is known here, so nullopt is passed in place of a point.
    if (parts_.viewer != nullptr) parts_.viewer->sendMouseButton(button, pressed, std::nullopt);
}

// Takes a position that is already normalized, unlike button(), which maps a view position.
// Without one, or when GameStream refuses it, the click goes out with no position through
// mouseButton().
void RemoteInputRouter::secondaryButtonAt(bool pressed, std::optional<QPointF> normalized) {
    constexpr int kSecondary = 1;
    if (normalized && parts_.gameStream != nullptr &&
        parts_.gameStream->sendGameStreamMouseButtonAt(kSecondary, pressed, *normalized))
        return;
    mouseButton(kSecondary, pressed);
}

void RemoteInputRouter::mouseDelta(double dx, double dy) {
    if (parts_.gameStream != nullptr && parts_.gameStream->sendGameStreamMouseDelta(dx, dy)) return;
    if (parts_.viewer != nullptr) parts_.viewer->sendMouseDelta(dx, dy);
}

void RemoteInputRouter::mouseScroll(double dx, double dy) {
    if (parts_.gameStream != nullptr && parts_.gameStream->sendGameStreamMouseScroll(dx, dy)) return;
    if (parts_.viewer != nullptr) parts_.viewer->sendMouseScroll(dx, dy);
}

// Concerns the GameStream path alone; the viewer is not told to release anything.
void RemoteInputRouter::releaseGameStreamInput() {
    if (parts_.gameStream != nullptr) parts_.gameStream->releaseGameStreamInput();
}

}  // namespace lumaris::app
