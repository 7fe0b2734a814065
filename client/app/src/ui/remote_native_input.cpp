/*
 * Turns method calls from the native side into input for the router, telling the video view where
 * it has a part. handle picks the handler by method name; arguments are checked before use, and a
 * returned text turns the reply into an error. The secondary button keeps a down flag, a
 * generation counter and two timers, so that later releases are sent only while no newer press
 * exists. Key taps keep one release timer each until it fires.
 */
#include "ui/remote_native_input.hpp"

#include <cmath>

namespace lumaris::app {
namespace {

constexpr int kNativeSecondary = 1;

std::optional<double> finiteNumber(const engine::ValueMap& arguments, const char* key) {
    const engine::Value* value = arguments.find(key);
    if (value == nullptr) return std::nullopt;
    const std::optional<double> number = value->asNumber();
    // NaN and infinity count as missing, so they never reach the position and delta handling.
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

std::optional<int> integer(const engine::ValueMap& arguments, const char* key) {
    const engine::Value* value = arguments.find(key);
    if (value == nullptr) return std::nullopt;
    const std::optional<std::int64_t> number = value->asInt64();
    if (!number) return std::nullopt;
    return static_cast<int>(*number);
}

std::optional<bool> flag(const engine::ValueMap& arguments, const char* key) {
    const engine::Value* value = arguments.find(key);
    // A missing flag stays apart from false, so that a call without "pressed" is not taken for a
    // release.
    return value != nullptr ? value->asBool() : std::nullopt;
}

QString number(double value) {
    return QString::number(value);
}

}  // namespace

RemoteNativeInput::RemoteNativeInput(Parts parts) : parts_(std::move(parts)) {}

void RemoteNativeInput::handle(const engine::MethodCall& call, engine::MethodReply reply) {
    static const engine::ValueMap kNoArguments;
    const engine::ValueMap* arguments = call.arguments.asMap();
    // Arguments that are not a map are read as an empty one, so each handler meets them as missing
    // values. The empty map is static because the reference must stay valid for the whole call.
    const engine::ValueMap& map = arguments != nullptr ? *arguments : kNoArguments;
    std::optional<QString> failure;
    RemoteNativePointerTarget* view = parts_.view();
    if (call.method == "mouseButton") {
        mouseButton(map);
    } else if (call.method == "mouseMoveRelative") {
        const auto dx = finiteNumber(map, "deltaX");
        const auto dy = finiteNumber(map, "deltaY");
        if (dx && dy) {
            // The view is told before the delta goes out. The delta is forwarded even without a
            // view, whereas an absolute position needs the view to handle it.
            if (view != nullptr) view->activateRelativeHardwareMouse();
            parts_.input.mouseDelta(*dx, *dy);
        }
    } else if (call.method == "mouseMoveAbsolute") {
        const auto x = finiteNumber(map, "x");
        const auto y = finiteNumber(map, "y");
        if (x && y && view != nullptr) view->handleNativeAbsoluteMouse({*x, *y});
    } else if (call.method == "mouseScroll") {
        failure = scroll(map);
    } else if (call.method == "keyTap") {
        keyTap(map);
    } else if (call.method == "keyEvent") {
        failure = keyEvent(map);
    }
    // The reply is given once, here. Unknown methods and silently dropped input also end in
    // success.
    if (failure)
        reply.error("invalid_argument", failure->toStdString());
    else
        reply.success();
}

void RemoteNativeInput::mouseButton(const engine::ValueMap& arguments) {
    const std::optional<int> button = integer(arguments, "button");
    const std::optional<bool> pressed = flag(arguments, "pressed");
    if (!button || !pressed || *button < 0 || *button > 4) return;
    // The secondary button leaves the common path because it needs a position that the view
    // accepts and a press that is paired with its release.
    if (*button == kNativeSecondary) {
        rightButton(finiteNumber(arguments, "x"), finiteNumber(arguments, "y"), *pressed);
        return;
    }
    if (RemoteNativePointerTarget* view = parts_.view()) view->setHardwareMouseActive();
    parts_.input.mouseButton(*button, *pressed);
}

// Forwards presses and releases in pairs: a second press while the button is down is ignored, and
// so is a release whose press was refused.
void RemoteNativeInput::rightButton(std::optional<double> x, std::optional<double> y, bool pressed) {
    if (!x || !y) return;
    RemoteNativePointerTarget* view = parts_.view();
    if (pressed) {
        if (rightButtonDown_) return;
        // Without a view the default answer has accepted false, so the press is refused.
        const auto answer = view != nullptr ? view->handleNativeSecondaryMouseButton({*x, *y}, true)
                                            : RemoteNativePointerTarget::SecondaryButtonAnswer{};
        if (!answer.accepted) {
            parts_.print(
                QStringLiteral(
                    "[RemoteScreen] Rejected native macOS secondary down outside the remote input surface at (") +
                number(*x) + QStringLiteral(", ") + number(*y) + QStringLiteral(")"));
            return;
        }
        // Makes recoveries of the previous release stale. The first press sets 1 and its release
        // 2, which the timers capture; a new press sets 3, so recover finds 2 and 3 unequal and
        // sends nothing.
        ++rightButtonGeneration_;
        rightButtonDown_ = true;
        parts_.input.secondaryButtonAt(true, answer.remotePosition);
        return;
    }
    if (!rightButtonDown_) return;
    rightButtonDown_ = false;
    std::optional<QPointF> position;
    // Without a view the position stays empty; the release is still sent, since the remote button
    // would otherwise stay down.
    if (view != nullptr) position = view->handleNativeSecondaryMouseButton({*x, *y}, false).remotePosition;
    parts_.input.secondaryButtonAt(false, position);
    scheduleRecovery();
}

void RemoteNativeInput::scheduleRecovery() {
    // A new generation for each release also makes the timers of an earlier release do nothing.
    const std::uint64_t generation = ++rightButtonGeneration_;
    firstRecovery_ = parts_.clock.startTimer(kFirstRecovery, [this, generation] { recover(generation); });
    secondRecovery_ = parts_.clock.startTimer(kSecondRecovery, [this, generation] { recover(generation); });
}

void RemoteNativeInput::recover(std::uint64_t generation) {
    // Each timer checks again when it fires, because the page may be leaving or the button may be
    // down again by then. An unwanted release would break a new drag.
    if (parts_.exiting() || rightButtonDown_ || generation != rightButtonGeneration_) return;
    parts_.input.mouseButton(kNativeSecondary, false);
}

// Needs neither a position nor a view, so it also works while the page goes away. The recoveries
// scheduled here still run if the page stays, and are stopped by recover if it is exiting.
void RemoteNativeInput::releaseRightButton() {
    if (!rightButtonDown_) return;
    rightButtonDown_ = false;
    parts_.input.mouseButton(kNativeSecondary, false);
    scheduleRecovery();
}

std::optional<QString> RemoteNativeInput::scroll(const engine::ValueMap& arguments) {
    const engine::Value* dxValue = arguments.find("deltaX");
    const engine::Value* dyValue = arguments.find("deltaY");
    if (dxValue == nullptr || dyValue == nullptr || !dxValue->isNumber() || !dyValue->isNumber())
        return QStringLiteral("mouseScroll requires numeric deltaX and deltaY");
    const double dx = *dxValue->asNumber();
    const double dy = *dyValue->asNumber();
    // Values that are no numbers fail the call above; numbers that are not finite are dropped and
    // the call succeeds.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
    if (RemoteNativePointerTarget* view = parts_.view()) view->setHardwareMouseActive();
    // The counter rises with every forwarded scroll, whether printed or not; the lines come for
    // events 1, 2, 3, 100, 200 and so on.
    if (logged(++scrollEventCount_))
        parts_.print(QStringLiteral("[RemoteScreen] Forwarding Android mouse scroll dx=") + number(dx) +
                     QStringLiteral(" dy=") + number(dy));
    parts_.input.mouseScroll(dx, dy);
    return std::nullopt;
}

void RemoteNativeInput::keyTap(const engine::ValueMap& arguments) {
    const std::optional<int> code = integer(arguments, "androidKeyCode");
    if (!code) return;
    // A key code without a Windows counterpart is dropped, and the call still succeeds.
    const std::optional<RemoteHardwareKey> key = androidKeyCodeToWindows(*code);
    if (!key) return;
    ++keyEventCount_;
    parts_.print(QStringLiteral("[RemoteScreen] Forwarding Android keyboard tap keyCode=") + QString::number(*code) +
                 QStringLiteral(" scanCode=") + QString::number(key->scanCode));
    parts_.input.rawKey(true, key->scanCode, key->virtualKey);
    // Each tap has its own number and timer, so taps may overlap: two taps 20 ms apart are
    // released 45 and 65 ms after the first press.
    const std::uint64_t tap = ++keyTaps_;
    keyTapReleases_[tap] = parts_.clock.startTimer(kKeyTapHold, [this, tap, key = *key] {
        // Takes the timer out of the map but keeps it until the callback returns. Erasing it at
        // once could destroy the running callback together with the captured key.
        auto held = keyTapReleases_.extract(tap);
        parts_.input.rawKey(false, key.scanCode, key.virtualKey);
    });
}

std::optional<QString> RemoteNativeInput::keyEvent(const engine::ValueMap& arguments) {
    // The presence of the Android code alone chooses the form. A code of the wrong type therefore
    // fails the call and does not fall back to the scan-code form.
    if (arguments.contains("androidKeyCode")) {
        const std::optional<int> code = integer(arguments, "androidKeyCode");
        const std::optional<bool> pressed = flag(arguments, "pressed");
        if (!code || !pressed) return QStringLiteral("keyEvent requires androidKeyCode and pressed");
        const std::optional<RemoteHardwareKey> key = androidKeyCodeToWindows(*code);
        if (!key) return std::nullopt;
        if (logged(++keyEventCount_))
            parts_.print(QStringLiteral("[RemoteScreen] Forwarding Android keyboard keyCode=") +
                         QString::number(*code) + QStringLiteral(" scanCode=") + QString::number(key->scanCode) +
                         QStringLiteral(" pressed=") + (*pressed ? QStringLiteral("true") : QStringLiteral("false")));
        parts_.input.rawKey(*pressed, key->scanCode, key->virtualKey);
        return std::nullopt;
    }
    // In this form the scan code and virtual key are passed on unchanged, without the Android
    // table.
    const std::optional<bool> pressed = flag(arguments, "pressed");
    const std::optional<int> scanCode = integer(arguments, "scanCode");
    const std::optional<int> vkCode = integer(arguments, "vkCode");
    if (!pressed || !scanCode || !vkCode) return QStringLiteral("keyEvent requires vkCode, pressed and scanCode");
    parts_.input.rawKey(*pressed, *scanCode, *vkCode);
    return std::nullopt;
}

}  // namespace lumaris::app
