/*
 * Turns local input events into messages for the host. The senders build their messages and meet
 * in sendInputEvent, the one place here that picks the channel, checks that it is open and either
 * sends at once or hands motion to realtimeSender_. A message that finds no open channel is
 * dropped, not queued. Buttons, Right Alt and the IME tap are worked out by comparing an event
 * with state kept from earlier ones, so events must be passed in the order in which they happened.
 */
#include <cmath>

#include "session/remote_pointer_mapping.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/webrtc_state_text.hpp"

// Local pointer, keyboard, text and gamepad input, written to the host's input channels.
namespace lumaris::app {
namespace {

constexpr int kPrimary = 1;
constexpr int kSecondary = 2;
constexpr int kMiddle = 4;
constexpr int kRightAltScanCode = 0xE038;

// The button number (0 primary, 1 secondary, 2 middle) of the lowest bit set in `bits`.
std::optional<int> lowestButton(int bits) {
    // Counts positions, not bit values: for bits 6 the primary test fails, number becomes 1 and
    // the secondary test returns it. Other bits are ignored, so 8 alone gives none.
    int number = 0;
    for (const int bit : {kPrimary, kSecondary, kMiddle}) {
        if (bits & bit) return number;
        ++number;
    }
    return std::nullopt;
}

// std::round takes halves away from zero, which keeps opposite movements symmetrical: 2.5 becomes
// 3 and -2.5 becomes -3.
int roundedAwayFromZero(double value) {
    return static_cast<int>(std::round(value));
}

}  // namespace

void RemoteSessionNotifier::sendInputEvent(const InputMessage& message) {
    if (sessionWorkBlocked()) return;
    const bool realtime = inputChannelFor(message) == InputChannelKind::Realtime;
    const ChannelHandle& channel = realtime ? realtimeChannel_ : inputChannel_;
    // Only a lost press is logged; other messages are dropped silently, so that pointer motion
    // before the channel opens does not fill the log.
    const bool mouseDown = message.value("type", "") == "mouse" && message.value("action", "") == "down";
    if (!channel) {
        if (mouseDown) qCWarning(remoteSessionLog) << "Input channel is null - cannot send mouse down";
        return;
    }
    if (channel->state() != webrtc::DataChannelState::Open) {
        if (mouseDown) {
            qCWarning(remoteSessionLog).noquote()
                << QStringLiteral("Input channel not open: ") + webRtcStateText(channel->state());
        }
        return;
    }
    const std::string action = message.value("action", "");
    if (message.value("type", "") == "mouse" && (action == "down" || action == "up")) {
        qCInfo(remoteSessionLog).noquote() << QStringLiteral("Sending mouse %1: button=%2")
                                                  .arg(QString::fromStdString(action))
                                                  .arg(message.value("button", 0));
    }
    std::string text = message.dump();
    // Motion leaves through realtimeSender_, which owns the sending and its error report. The
    // channel was still checked above, so motion is dropped as well while that channel is not
    // open.
    if (isCoalescedMotion(message)) {
        if (realtimeSender_) realtimeSender_->add(std::move(text));
        return;
    }
    if (const auto sent = channel->send(text); !sent) qCWarning(remoteSessionLog) << "Failed to send input event";
}

void RemoteSessionNotifier::replaceRealtimeSender(const ChannelHandle& channel) {
    // The old sender is disposed before its replacement exists, so that the two never work side by
    // side.
    if (realtimeSender_) realtimeSender_->dispose();
    // Held weakly, so that a sender with text still to deliver does not keep a retired channel
    // alive; once the channel is gone the text is discarded without an error.
    const std::weak_ptr<webrtc::DataChannel> target = channel;
    realtimeSender_ = std::make_unique<LatestAsyncValueSender<std::string>>(
        [target](std::string text) -> QCoro::Task<> {
            const auto live = target.lock();
            if (!live) co_return;
            // A failed send is turned into an exception, the form in which the error callback
            // below receives failures.
            if (const auto sent = live->send(text); !sent) throw std::runtime_error(sent.error().message());
        },
        [](std::exception_ptr error) {
            qCWarning(remoteSessionLog).noquote()
                << QStringLiteral("Failed to send realtime mouse input: ") + describeFailure(error);
        });
}

void RemoteSessionNotifier::sendMouseEvent(const RemotePointerEvent& event) {
    switch (event.kind) {
        case RemotePointerKind::Hover:
        case RemotePointerKind::Move:
            sendMouseMove(event.position.x(), event.position.y());
            return;
        case RemotePointerKind::Down: {
            // The move goes first, so that the host's pointer is led to the spot; it is skipped
            // when the remote pixel has not changed, which is why the button message carries the
            // position too.
            sendMouseMove(event.position.x(), event.position.y());
            // The button is the one newly set in the mask: with 1 held and 3 reported, 3 & ~1
            // leaves 2, which is button 1. When nothing is new the lowest held button is taken,
            // and with an empty mask button 0.
            const int button =
                lowestButton(event.buttons & ~pressedButtons_).value_or(lowestButton(event.buttons).value_or(0));
            pressedButtons_ = event.buttons;
            sendMouseButton(button, true, event.position);
            return;
        }
        case RemotePointerKind::Up: {
            sendMouseMove(event.position.x(), event.position.y());
            // The reverse comparison finds the button that left the mask: 3 held and 1 reported
            // leaves 2, so button 1 is released. This needs the old mask, so pressedButtons_ is
            // replaced only afterwards.
            const int button = lowestButton(pressedButtons_ & ~event.buttons).value_or(0);
            pressedButtons_ = event.buttons;
            sendMouseButton(button, false, event.position);
            return;
        }
        case RemotePointerKind::Scroll:
            sendMouseScroll(event.scrollDelta.x(), event.scrollDelta.y());
            return;
    }
}

void RemoteSessionNotifier::sendMouseMove(double x, double y) {
    const RemotePointerPosition position = mapToRemotePixel(QPointF(x, y), localViewSize_, remoteFrameSize_);
    const QPoint remote(position.x, position.y);
    // Compared after the mapping, in remote pixels: when the view is smaller or larger than the
    // remote frame, different view positions can fall on the same remote pixel, and repeating it
    // would tell the host nothing.
    if (remote == lastSentPosition_) return;
    lastSentPosition_ = remote;
    sendInputEvent(mouseMoveMessage(position));
}

void RemoteSessionNotifier::sendMouseDelta(double dx, double dy) {
    sendInputEvent(mouseRelativeMessage(roundedAwayFromZero(dx), roundedAwayFromZero(dy)));
}

void RemoteSessionNotifier::sendMouseButton(int button, bool pressed, std::optional<QPointF> viewPosition) {
    std::optional<RemotePointerPosition> position;
    // Without a view position the message is built with none, and the host is told only the button
    // and its state.
    if (viewPosition) position = mapToRemotePixel(*viewPosition, localViewSize_, remoteFrameSize_);
    sendInputEvent(mouseButtonMessage(button, pressed, position));
}

void RemoteSessionNotifier::sendMouseScroll(double dx, double dy) {
    // The casts cut toward zero, unlike the rounding of relative motion: 1.7 becomes 1 and -1.7
    // becomes -1.
    sendInputEvent(scrollMessage(static_cast<int>(dx), static_cast<int>(dy)));
}

void RemoteSessionNotifier::sendKeyboardEvent(const RemoteKeyboardEvent& event, const KeyDeliveryHook& deliver) {
    const RemoteKeyTranslation translation = translateRemoteKey(event, imeTap_, clock_.steadyNow());
    for (const RemoteKeyEvent& key : translation.deliveries) {
        // Updated before the modifiers are built, so the press of Right Alt already carries Alt,
        // while its release carries Alt only if the event itself reports it.
        if (key.scanCode == kRightAltScanCode) rightAltHeld_ = key.pressed;
        // Where Right Alt is AltGr, X reports the level-3 shift and not Alt; the host would take Alt
        // for let go and release the Right Alt still held before the key typed with it.
        RemoteKeyModifiers modifiers = event.modifiers;
        modifiers.alt = modifiers.alt || rightAltHeld_;
        deliverKey(key, event.logicalKey, modifiers, deliver);
    }
    if (translation.imeToggle) qCInfo(remoteSessionLog) << "Sent macOS IME toggle key";
}

void RemoteSessionNotifier::deliverKey(const RemoteKeyEvent& key, std::uint64_t keyCode,
                                       const RemoteKeyModifiers& modifiers, const KeyDeliveryHook& deliver) {
    // A hook that returns true has taken the key, and sending it here as well would type it twice.
    // No hook, or one that returns false, leaves the key to the input channel.
    if (deliver && deliver(key.scanCode, key.virtualKey, key.pressed)) return;
    sendInputEvent(keyMessage(keyCode, key.scanCode, key.virtualKey, key.pressed, modifiers));
}

void RemoteSessionNotifier::sendRawKeyEvent(bool pressed, int scanCode, int vkCode) {
    // Raw keys have no logical key or modifier state, hence 0 and none.
    sendInputEvent(keyMessage(0, scanCode, vkCode, pressed, std::nullopt));
}

void RemoteSessionNotifier::sendTextInput(const QString& text) {
    if (text.isEmpty()) return;
    // Only the length is logged, never the typed text. Counting in UCS-4 makes a character outside
    // the basic plane one code point, where QString::size() would say 2.
    qCDebug(remoteSessionLog).noquote()
        << QStringLiteral("Sending composed text input (%1 code points)").arg(text.toUcs4().size());
    sendInputEvent(textMessage(text.toStdString()));
}

void RemoteSessionNotifier::sendGamepadEvent(const GamepadEvent& event) {
    sendInputEvent(gamepadMessage(event));
}

}  // namespace lumaris::app
