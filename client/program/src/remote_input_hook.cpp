/*
 * Takes secondary-button events from Qt through an application-wide event filter and forwards them
 * over a method channel with a position in the view. App's setActive call installs or removes the
 * filter, and setPointerCapture decides whether new presses are taken. A taken press sets a held
 * flag and stores its point. The physical release, the window losing activation or switching the
 * hook off then ends it, all through releaseHeldButton().
 */
#include "remote_input_hook.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace lumaris::program {
namespace {

// The limit is inclusive: after a forced release at 10.0 s, a physical release at 11.0 s is still
// swallowed, one at 11.1 s is not.
constexpr auto kOrphanReleaseWindow = std::chrono::seconds(1);

// A boolean argument of the hook's channel, or the error that answers its absence.
template <typename Apply>
void withBoolean(const engine::MethodCall& call, engine::MethodReply& reply, const char* requirement, Apply apply) {
    const std::optional<bool> value = call.arguments.asBool();
    if (!value) return reply.error("invalid_argument", requirement);
    apply(*value);
    reply.success();
}

bool isSecondaryButtonEvent(const QEvent& event) {
    const auto type = event.type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) {
        return false;
    }
    // button() names the button that caused this event, not those held down, so a left release
    // during a right press does not match.
    return static_cast<const QMouseEvent&>(event).button() == Qt::RightButton;
}

}  // namespace

RemoteInputHook::RemoteInputHook(engine::BinaryMessenger messenger, QWidget& window, QWidget& view, UptimeClock uptime)
    : channel_("lumaris_remote/keyboard_hook", std::move(messenger)),
      window_(window),
      view_(view),
      uptime_(std::move(uptime)) {
    // The guarded pointer turns null when the hook is destroyed, so a call arriving later changes
    // nothing.
    channel_.setMethodCallHandler(
        [self = QPointer<RemoteInputHook>(this)](engine::MethodCall call, engine::MethodReply reply) {
            if (call.method == "setActive") {
                return withBoolean(call, reply, "setActive requires a boolean", [&self](bool active) {
                    if (self) self->setRemoteInputActive(active);
                });
            }
            if (call.method == "setPointerCapture") {
                return withBoolean(call, reply, "setPointerCapture requires a boolean", [&self](bool enabled) {
                    if (self) self->remotePointerCaptureEnabled_ = enabled;
                });
            }
            reply.notImplemented();
        });
}

RemoteInputHook::~RemoteInputHook() {
    if (monitorInstalled_) qApp->removeEventFilter(this);
}

void RemoteInputHook::setRemoteInputActive(bool active) {
    remoteInputActive_ = active;
    if (active) {
        if (monitorInstalled_) return;
        // Application-wide, so that it sees each button event when it reaches a window, before
        // any widget in it does.
        qApp->installEventFilter(this);
        monitorInstalled_ = true;
        return;
    }
    // Capture does not survive deactivation; App has to send setPointerCapture again after the
    // next setActive.
    remotePointerCaptureEnabled_ = false;
    // With the filter gone the physical release would go unseen, so a held press is ended now.
    if (remoteRightButtonDown_) {
        orphanRightMouseUpDeadline_.reset();
        releaseHeldButton();
    }
    if (monitorInstalled_) qApp->removeEventFilter(this);
    monitorInstalled_ = false;
}

void RemoteInputHook::windowResignedKey() {
    if (!remoteRightButtonDown_) return;
    // Set only when a press was held, since only then is a physical release still to come.
    orphanRightMouseUpDeadline_ = uptime_() + kOrphanReleaseWindow;
    releaseHeldButton();
}

bool RemoteInputHook::eventFilter(QObject* watched, QEvent* event) {
    // Widgets receive what their window received; the window's delivery is seen once per event.
    if (!watched->isWindowType() || !isSecondaryButtonEvent(*event)) return false;
    return handleButton(watched, static_cast<const QMouseEvent&>(*event));
}

bool RemoteInputHook::handleButton(QObject* watched, const QMouseEvent& event) {
    if (!remoteInputActive_) return false;
    const bool ownWindow = watched == window_.windowHandle();
    if (event.type() == QEvent::MouseButtonRelease) {
        // The deadline serves one release and is cleared even when that release comes too late or
        // in another window.
        if (orphanRightMouseUpDeadline_) {
            const auto deadline = *orphanRightMouseUpDeadline_;
            orphanRightMouseUpDeadline_.reset();
            if (ownWindow && uptime_() <= deadline) return true;
        }
        if (!remoteRightButtonDown_) return false;
        // A release outside the view yields no point and keeps the stored one: pressed at (40, 30)
        // and let go elsewhere, it is sent at (40, 30).
        if (const auto point = viewPoint(watched, event)) remoteRightButtonPoint_ = point;
        releaseHeldButton();
        return true;
    }
    // Qt follows the second press of a double click with a double-click event of its own; while
    // that press is held on the host, the event belongs to it and must not become another press.
    if (event.type() == QEvent::MouseButtonDblClick && remoteRightButtonDown_) return true;
    // A new press means the awaited release will not come; a deadline left standing could swallow
    // this press's own release.
    orphanRightMouseUpDeadline_.reset();
    const bool key =
        QGuiApplication::applicationState() == Qt::ApplicationActive && QApplication::activeWindow() == &window_;
    // A press while one is held is not sent, which keeps presses and releases paired.
    if (!key || !remotePointerCaptureEnabled_ || remoteRightButtonDown_) return false;
    const auto point = viewPoint(watched, event);
    if (!point) return false;
    remoteRightButtonDown_ = true;
    remoteRightButtonPoint_ = point;
    sendRemoteRightButton(true);
    return true;
}

std::optional<QPointF> RemoteInputHook::viewPoint(QObject* watched, const QMouseEvent& event) const {
    if (watched != window_.windowHandle()) return std::nullopt;
    // The position is relative to the window, so it is shifted by the view's place in it: with the
    // view at (0, 24), (50, 100) becomes (50, 76).
    const QPointF point = view_.mapFrom(&window_, event.position());
    if (!QRectF(view_.rect()).contains(point)) return std::nullopt;
    return point;
}

void RemoteInputHook::releaseHeldButton() {
    // The point is cleared last because sending needs it; without a point nothing is sent.
    remoteRightButtonDown_ = false;
    sendRemoteRightButton(false);
    remoteRightButtonPoint_.reset();
}

void RemoteInputHook::sendRemoteRightButton(bool pressed) {
    if (!remoteRightButtonPoint_) return;
    channel_.invokeMethod("mouseButton", engine::ValueMap{
                                             {"button", 1},
                                             {"pressed", pressed},
                                             {"x", remoteRightButtonPoint_->x()},
                                             {"y", remoteRightButtonPoint_->y()},
                                         });
}

}  // namespace lumaris::program
