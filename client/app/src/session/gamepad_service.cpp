/*
 * Translates plugin events into numbered gamepad events and passes them to the sender at once. An
 * event first makes its pad known, then goes either through the button lookup or to the analog
 * handling, where the hat is turned into presses and releases of direction buttons. knownPads_
 * decides when a pad is reported as connected and whom stopForwarding reports as disconnected,
 * while dpad_ remembers the directions held per pad number.
 */
#include "session/gamepad_service.hpp"

#include <QHashFunctions>
#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace lumaris::app {
namespace {

Q_LOGGING_CATEGORY(gamepadLog, "GamepadService")

constexpr int kGuide = 14;
constexpr int kDpadUp = 10;
constexpr int kDpadDown = 11;
constexpr int kDpadLeft = 12;
constexpr int kDpadRight = 13;
constexpr int kHatCentred = 36000;
// Half of 65535, so that raw 0 becomes -1 and raw 65535 becomes 1.
constexpr double kAnalogMidpoint = 32767.5;

struct NamedButton {
    const char* key;
    int button;
};

constexpr std::array<NamedButton, 17> kAndroidButtons{{
    {"keycode_button_a", 0},
    {"keycode_button_b", 1},
    {"keycode_button_x", 2},
    {"keycode_button_y", 3},
    {"keycode_button_l1", 4},
    {"keycode_button_r1", 5},
    {"keycode_button_select", 6},
    {"keycode_button_start", 7},
    {"keycode_button_thumbl", 8},
    {"keycode_button_thumbr", 9},
    {"keycode_dpad_up", 10},
    {"keycode_dpad_down", 11},
    {"keycode_dpad_left", 12},
    {"keycode_dpad_right", 13},
    {"keycode_button_mode", 14},
    {"keycode_button_l2", 4},
    {"keycode_button_r2", 5},
}};

// Numbered buttons: 0 to 9 and 11 to 14 are themselves, 10 is the guide button.
std::optional<int> numberedButton(int number) {
    if (number < 0 || number >= 15) return std::nullopt;
    return number == 10 ? kGuide : number;
}

std::optional<int> parsedNumber(QStringView text) {
    bool ok = false;
    const int number = text.toInt(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

// Up to and including 36000 (the same direction as 0) lies on the circle.
std::set<int> hatDirections(double value) {
    const long position = std::lround(value);
    // A value off the circle, such as 65535, holds no direction, which releases whatever was
    // pressed.
    if (position < 0 || position > kHatCentred) return {};
    const long p = position % kHatCentred;
    std::set<int> pressed;
    // Diagonals overlap and the exact quarters don't: 4500 gives up and right, 9000 right alone,
    // and 36000 wraps to 0 and gives up alone.
    if (p > 27000 || p < 9000) pressed.insert(kDpadUp);
    if (p > 9000 && p < 27000) pressed.insert(kDpadDown);
    if (p > 18000) pressed.insert(kDpadLeft);
    if (p > 0 && p < 18000) pressed.insert(kDpadRight);
    return pressed;
}

}  // namespace

// Goes from exact forms to loose ones: numbers and Android names first, then word parts.
// "button-10" gives 14 by number, while "dpad left" passes the bumper and thumb tests and ends as
// 12.
std::optional<int> gamepadButtonForKey(const QString& received) {
    const QString key = received.toLower();
    if (key.startsWith(u"button-")) {
        // A suffix that is no number falls through to the name tests below.
        if (const auto number = parsedNumber(QStringView(key).mid(7))) return numberedButton(*number);
    }
    for (const NamedButton& named : kAndroidButtons) {
        if (key == QLatin1String(named.key)) return named.button;
    }
    if (const auto number = parsedNumber(key)) return numberedButton(*number);
    if (key == u"a") return 0;
    if (key == u"b") return 1;
    if (key == u"x") return 2;
    if (key == u"y") return 3;
    const auto has = [&key](const char* part) { return key.contains(QLatin1String(part)); };
    if (key == u"lb" || (has("left") && has("bumper"))) return 4;
    if (key == u"rb" || (has("right") && has("bumper"))) return 5;
    if (has("back") || has("select")) return 6;
    if (has("start")) return 7;
    if (key == u"l3" || (has("left") && has("thumb"))) return 8;
    if (key == u"r3" || (has("right") && has("thumb"))) return 9;
    if (has("dpad")) {
        if (has("up")) return kDpadUp;
        if (has("down")) return kDpadDown;
        if (has("left")) return kDpadLeft;
        if (has("right")) return kDpadRight;
    }
    if (has("guide") || has("home") || has("xbox")) return kGuide;
    return std::nullopt;
}

GamepadService::GamepadService(GamepadEventSource& source, QObject* parent) : QObject(parent), source_(source) {}

GamepadService::~GamepadService() {
    QObject::disconnect(subscription_);
}

int GamepadService::gamepadNumber(const QString& gamepadId) {
    // The explicit seed 0 keeps Qt's per-process random seed out of the result; the mask leaves
    // the low byte.
    return static_cast<int>(qHash(gamepadId, 0) & 0xFF);
}

void GamepadService::startForwarding(Sender sender) {
    qCInfo(gamepadLog) << "Starting gamepad forwarding";
    sender_ = std::move(sender);
    // Dropping the old subscription first keeps a second start from delivering each event twice.
    QObject::disconnect(subscription_);
    subscription_ = QObject::connect(&source_, &GamepadEventSource::gamepadEvent, this,
                                     [this](const GamepadPluginEvent& event) { handle(event); });
}

// The order matters: events are cut off first, and the sender is cleared last because the
// disconnect reports still go through it.
void GamepadService::stopForwarding() {
    qCInfo(gamepadLog) << "Stopping gamepad forwarding";
    QObject::disconnect(subscription_);
    for (const QString& pad : std::as_const(knownPads_))
        send({.gamepadId = gamepadNumber(pad), .eventType = "disconnected"});
    knownPads_.clear();
    dpad_.clear();
    sender_ = {};
}

void GamepadService::send(const GamepadEvent& event) {
    if (sender_) sender_(event);
}

void GamepadService::handle(const GamepadPluginEvent& event) {
    const int pad = gamepadNumber(event.gamepadId);
    // A pad becomes known through its first event, so "connected" goes out just before that event
    // is translated.
    if (!knownPads_.contains(event.gamepadId)) {
        knownPads_.insert(event.gamepadId);
        qCInfo(gamepadLog).noquote() << QStringLiteral("Gamepad connected: %1 (id=%2)").arg(event.gamepadId).arg(pad);
        send({.gamepadId = pad, .eventType = "connected"});
    }
    if (!event.button) {
        handleAnalog(pad, event.key, event.value);
        return;
    }
    const auto button = gamepadButtonForKey(event.key);
    if (!button) {
        const QString key = event.key.toLower();
        // Numeric keys outside the known range, such as "button-20", are dropped without a log
        // line; only unknown names are logged.
        const bool numbered =
            (key.startsWith(u"button-") && parsedNumber(QStringView(key).mid(7))) || parsedNumber(key);
        if (!numbered) qCDebug(gamepadLog).noquote() << QStringLiteral("Unknown button key: ") + event.key;
        return;
    }
    send({.gamepadId = pad, .eventType = "button", .button = *button, .pressed = event.value > 0.5});
}

void GamepadService::handleAnalog(int pad, const QString& received, double raw) {
    const QString key = received.toLower();
    const double v = raw / kAnalogMidpoint - 1.0;
    const auto axis = [this, pad](int number, double value) {
        send({.gamepadId = pad, .eventType = "axis", .axis = number, .value = std::clamp(value, -1.0, 1.0)});
    };
    if (key == u"dwxpos") {
        axis(0, v);
    } else if (key == u"dwypos") {
        // Both vertical axes are negated: raw 0 is sent as 1, raw 65535 as -1.
        axis(1, -v);
    } else if (key == u"dwupos") {
        axis(2, v);
    } else if (key == u"dwrpos") {
        axis(3, -v);
    } else if (key == u"dwzpos") {
        // One raw axis feeds two: v = 0.5 sends 0.5 on axis 4 and 0 on axis 5, v = -0.25 sends 0
        // and 0.25. Both go out each time, so the side that was left returns to 0.
        axis(4, v > 0 ? v : 0.0);
        axis(5, v < 0 ? -v : 0.0);
    } else if (key == u"pov") {
        // The hat takes the raw value, as it is an angle and not a position around a midpoint.
        handleHat(pad, raw);
    } else if (key != u"dwvpos") {
        qCDebug(gamepadLog).noquote() << QStringLiteral("Unknown axis key: ") + received;
    }
}

// Sends only the differences from the directions held before, so a repeated position sends
// nothing. Presses precede releases: a turn from 0 to 9000 presses right, then releases up, with
// no moment in which neither is held.
void GamepadService::handleHat(int pad, double value) {
    const std::set<int> next = hatDirections(value);
    // A pad's first hat event creates an empty set here, so every direction starts as released.
    std::set<int>& current = dpad_[pad];
    for (const int direction : {kDpadUp, kDpadDown, kDpadLeft, kDpadRight}) {
        if (next.contains(direction) && !current.contains(direction)) {
            send({.gamepadId = pad, .eventType = "button", .button = direction, .pressed = true});
        }
    }
    for (const int direction : {kDpadUp, kDpadDown, kDpadLeft, kDpadRight}) {
        if (current.contains(direction) && !next.contains(direction)) {
            send({.gamepadId = pad, .eventType = "button", .button = direction, .pressed = false});
        }
    }
    current = next;
}

}  // namespace lumaris::app
