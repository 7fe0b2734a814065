/*
 * Parses one channel text and sends it down a single path chosen by its "type". Mouse, key and
 * scroll messages go to helpers that read their fields and call the injector, text goes to the
 * injector directly, and the control types go to the routes. The helpers hand errors back through
 * std::expected, and handle turns an error into one refusal record at the end. An unknown type
 * does nothing and is no error. handleKey asks the shared ledger for releases before its key and
 * records the key afterwards.
 */
#include "host/host_input_handler.hpp"

#include <QJsonDocument>

#include <expected>
#include <limits>
#include <optional>

#include "core/json_number.hpp"

namespace lumaris::app {
namespace {

using InputStep = std::expected<void, QString>;

// Absent or null is `fallback`; anything but a whole number that fits 32 bits is an error.
std::expected<std::int32_t, QString> inputInteger(const QJsonObject& message, QStringView key,
                                                  std::int32_t fallback = 0) {
    const QJsonValue value = message.value(key);
    if (value.isUndefined() || value.isNull()) return fallback;
    const auto number = wholeJsonNumber(value);
    // The range is tested before the cast, so 2147483648 is an error and does not wrap to a
    // negative number.
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(key.toString() + QStringLiteral(" is not an integer"));
    }
    return static_cast<std::int32_t>(*number);
}

// The viewer's logical key id is 64 bits wide: the Hangul and Hanja keys' ids lie above 32 bits.
// The injector reads the key code only with a scan code of 0; there an id wider than 32 bits
// names no key, so it goes on as the code of none (all bits set).
std::expected<std::int32_t, QString> inputKeyCode(const QJsonObject& message) {
    const QJsonValue value = message.value(u"keyCode");
    if (value.isUndefined() || value.isNull()) return 0;
    const auto number = wholeJsonNumber(value);
    if (!number) return std::unexpected(QStringLiteral("keyCode is not an integer"));
    if (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::uint32_t>::max())
        return -1;
    // Going through the unsigned type keeps the 32-bit pattern: 2147483649 becomes -2147483647,
    // while -5 stays -5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*number));
}

// Absent or null is false; a number such as 1 is an error, not true.
std::expected<bool, QString> inputFlag(const QJsonObject& message, QStringView key) {
    const QJsonValue value = message.value(key);
    if (value.isUndefined() || value.isNull()) return false;
    if (!value.isBool()) return std::unexpected(key.toString() + QStringLiteral(" is not a boolean"));
    return value.toBool();
}

// Keeps three outcomes apart: an error for a wrong type, an empty optional for absent or null, and
// the text itself, which may be empty.
std::expected<std::optional<QString>, QString> inputText(const QJsonObject& message, QStringView key) {
    const QJsonValue value = message.value(key);
    if (value.isUndefined() || value.isNull()) return std::optional<QString>();
    if (!value.isString()) return std::unexpected(key.toString() + QStringLiteral(" is not text"));
    return std::optional(value.toString());
}

// Scaled onto the captured display when the viewer names its frame size, else absolute.
InputStep movePointer(HostInputInjector& injector, const QJsonObject& message, std::int32_t x, std::int32_t y) {
    const auto width = inputInteger(message, u"screenWidth");
    if (!width) return std::unexpected(width.error());
    const auto height = inputInteger(message, u"screenHeight");
    if (!height) return std::unexpected(height.error());
    // Both sizes must be positive to scale. A width of 1920 without a height falls back to the
    // absolute move and is not an error.
    if (*width > 0 && *height > 0) {
        injector.injectMouseMoveScaled(x, y, *width, *height);
    } else {
        injector.injectMouseMove(x, y, true);
    }
    return {};
}

// x and y are read whatever the action is, so a malformed coordinate refuses even a button
// message. An absent or unknown action is ignored.
InputStep handleMouse(HostInputInjector& injector, const QJsonObject& message) {
    const auto action = inputText(message, u"action");
    if (!action) return std::unexpected(action.error());
    const auto x = inputInteger(message, u"x");
    if (!x) return std::unexpected(x.error());
    const auto y = inputInteger(message, u"y");
    if (!y) return std::unexpected(y.error());
    const QString name = action->value_or(QString());
    if (name == u"move") return movePointer(injector, message, *x, *y);
    if (name == u"move_relative") {
        injector.injectMouseMove(*x, *y, false);
        return {};
    }
    if (name != u"down" && name != u"up") return {};
    // Read before the pointer moves, so that a malformed button leaves the pointer where it was.
    const auto button = inputInteger(message, u"button");
    if (!button) return std::unexpected(button.error());
    // x and y have already defaulted to 0 above, so only the raw values tell a sent 0 from an
    // absent one. Without this test a click that carries no position would jump to (0, 0).
    const auto present = [&](QStringView key) {
        const QJsonValue value = message.value(key);
        return !value.isUndefined() && !value.isNull();
    };
    if (present(u"x") && present(u"y")) {
        // The move goes first so that the click lands at the given point; if the frame size cannot
        // be read, the button is not injected either.
        if (auto moved = movePointer(injector, message, *x, *y); !moved) return moved;
    }
    injector.injectMouseButton(*button, name == u"down");
    return {};
}

// Every field that can fail is read before the first injection, so a refused message changes
// neither the injector nor the ledger.
InputStep handleKey(HostInputInjector& injector, RemoteInputKeyLedger& ledger, const QJsonObject& message) {
    const auto keyCode = inputKeyCode(message);
    if (!keyCode) return std::unexpected(keyCode.error());
    const auto scanCode = inputInteger(message, u"scanCode");
    if (!scanCode) return std::unexpected(scanCode.error());
    const auto pressed = inputFlag(message, u"pressed");
    if (!pressed) return std::unexpected(pressed.error());
    const QJsonValue modifiers = message.value(u"modifiers");
    // Modifiers that are absent or not an object reach the ledger as nullopt, which stays distinct
    // from an empty object.
    const auto states = modifiers.isObject() ? std::optional(modifiers.toObject()) : std::nullopt;
    // These releases must precede the key, or it would be combined with modifiers the viewer has
    // let go. The ledger gives scan codes, so the key code is 0.
    for (const int released : ledger.releasesBeforeKey(states, *pressed, *scanCode)) {
        injector.injectKey(0, released, false);
    }
    injector.injectKey(*keyCode, *scanCode, *pressed);
    ledger.record(*scanCode, *pressed);
    return {};
}

InputStep handleScroll(HostInputInjector& injector, const QJsonObject& message) {
    const auto deltaX = inputInteger(message, u"deltaX");
    if (!deltaX) return std::unexpected(deltaX.error());
    const auto deltaY = inputInteger(message, u"deltaY");
    if (!deltaY) return std::unexpected(deltaY.error());
    // A zero delta on both axes injects nothing; one non-zero axis is enough.
    if (*deltaX != 0 || *deltaY != 0) injector.injectMouseScroll2D(*deltaX, *deltaY);
    return {};
}

}  // namespace

HostInputHandler::HostInputHandler(HostInputInjector& injector, RemoteInputKeyLedger& ledger, HostInputRoutes routes,
                                   HostViewerRecords& records)
    : injector_(injector), ledger_(ledger), routes_(std::move(routes)), records_(records) {}

void HostInputHandler::handle(const QString& viewerId, const QString& text, webrtc::DataChannel* replies) {
    // Invoked on the spot, so that each early return ends up in step and is recorded in one place
    // below.
    const auto step = [&]() -> InputStep {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            return std::unexpected(QStringLiteral("not a JSON object"));
        }
        const QJsonObject message = document.object();
        // A missing or non-string type yields an empty string, which matches no branch.
        const QString type = message.value(u"type").toString();
        if (type == u"quality") {
            // Calling an empty std::function would throw, so each route is tested first.
            if (routes_.quality) routes_.quality(message, replies);
        } else if (type == u"get_monitors" || type == u"select_monitor") {
            if (routes_.monitorControl) routes_.monitorControl(message, replies);
        } else if (type == u"list_display_modes") {
            if (routes_.displayModes) routes_.displayModes(replies);
        } else if (type == u"clipboard") {
            if (routes_.clipboard) routes_.clipboard(message);
        } else if (type == u"mouse") {
            return handleMouse(injector_, message);
        } else if (type == u"key") {
            return handleKey(injector_, ledger_, message);
        } else if (type == u"text") {
            const QJsonValue typed = message.value(u"text");
            // Non-string and empty texts are skipped silently. A text the injector turns down is
            // recorded here, under its own message, and does not become an error of the step.
            if (typed.isString() && !typed.toString().isEmpty() && !injector_.injectText(typed.toString())) {
                records_.refuse(viewerId, QString::fromLatin1(kRemoteTextRefused),
                                QString::fromLatin1(kRemoteTextRefused));
            }
        } else if (type == u"scroll") {
            return handleScroll(injector_, message);
        }
        return {};
    }();
    if (!step) {
        const QString refusal = QStringLiteral("Failed to handle input message");
        records_.refuse(viewerId, refusal, refusal + QStringLiteral(": ") + step.error());
    }
}

}  // namespace lumaris::app
