/*
 * Turns viewers' input events into calls of the native input layer and its status numbers into
 * backend errors. Events without a session go straight to post_event. For a session, button and
 * key changes pass through ledgers of what each session holds, kept in the shared state under one
 * mutex, while the other events go to post_event as well. A ledger changes only after the needed
 * native call has succeeded, so it follows what the system was told. The resets work the other way
 * round: they drop the ledgers first and then release.
 */
#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "gamestream_backend_macos/lumaris_gs_input.h"
#include "gamestream_backend_macos/macos_gamestream_backend.hpp"
#include "native_log.hpp"

// Input of GameStream viewers through the Quartz input layer. Several sessions may share the
// one keyboard and mouse: a press reaches the system when it changes what is held, a release
// only when no other session still holds the key or button, and a session that goes releases
// what it alone held.
namespace lumaris::service {
namespace {

using macos_backend::BackendState;
using macos_backend::FrameSize;
using macos_backend::SessionInputLedger;

constexpr char kLogTarget[] = "lumaris_service::gamestream_backend_macos";
// Shared by both paths that move the pointer before a click, so that they report the same error
// text.
constexpr std::string_view kPositionPointer = "position pointer for mouse button";

// Used by the trust check before posting and by the status of a call, as trust can also be
// withdrawn between the two.
GameStreamBackendError accessibility_not_granted() {
    return GameStreamBackendError::permission_not_granted("input injection");
}

// The error of a non-zero status of the input layer, for an event of the label.
GameStreamBackendResult<void> input_status(std::int32_t status, std::string_view label) {
    // Only two failures have an error of their own; the rest keep their number in the text, next
    // to the label of the event.
    switch (status) {
        case 0:
            return {};
        case LUMARIS_GS_INPUT_UNSUPPORTED:
            return std::unexpected(
                GameStreamBackendError::input_injection_failed(fmt::format("{} event is unsupported on macOS", label)));
        case LUMARIS_GS_INPUT_NOT_TRUSTED:
            return std::unexpected(accessibility_not_granted());
        default:
            return std::unexpected(GameStreamBackendError::input_injection_failed(
                fmt::format("CoreGraphics {} injection failed ({})", label, status)));
    }
}

std::string_view button_name(GameStreamMouseButton button) {
    switch (button) {
        case GameStreamMouseButton::Left:
            return "Left";
        case GameStreamMouseButton::Right:
            return "Right";
        case GameStreamMouseButton::Middle:
            return "Middle";
        case GameStreamMouseButton::Back:
            return "Back";
        case GameStreamMouseButton::Forward:
            return "Forward";
    }
    // Reached by a value outside the named ones, which a cast from a number can produce.
    return "Unknown";
}

std::string_view button_name(std::uint8_t number) {
    // The ledgers keep plain numbers, so cleanup logs need this form. The range is checked before
    // the cast: 4 is still looked up, 5 gives "Unknown".
    return number <= 4 ? button_name(static_cast<GameStreamMouseButton>(number)) : "Unknown";
}

// The ledgers and the native call use this same number, so a recorded button can later be released
// without converting it back.
std::uint8_t button_number(GameStreamMouseButton button) {
    return static_cast<std::uint8_t>(button);
}

// The variant's name followed by its fields, for texts that show a gamepad event.
std::string debug_form(const GameStreamGamepadEvent& event) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // The last branch takes whatever is left as an axis event; a new alternative without a
            // branch of its own compiles only if it has the same three fields.
            if constexpr (std::is_same_v<T, GameStreamGamepadConnect>) {
                return fmt::format("Connect {{ gamepad_id: {} }}", value.gamepad_id);
            } else if constexpr (std::is_same_v<T, GameStreamGamepadDisconnect>) {
                return fmt::format("Disconnect {{ gamepad_id: {} }}", value.gamepad_id);
            } else if constexpr (std::is_same_v<T, GameStreamGamepadButton>) {
                return fmt::format("Button {{ gamepad_id: {}, button: {}, pressed: {} }}", value.gamepad_id,
                                   value.button, value.pressed);
            } else {
                return fmt::format("Axis {{ gamepad_id: {}, axis: {}, value: {} }}", value.gamepad_id, value.axis,
                                   value.value);
            }
        },
        event);
}

std::int32_t post_button(GameStreamMouseButton button, bool pressed) {
    const auto status = lumaris_gs_input_mouse_button(button_number(button), pressed ? 1 : 0);
    // Logged on success and failure alike, the status telling them apart; the caller turns it into
    // an error.
    log::debug(kLogTarget, "injected mouse button {} pressed={} (status {})", button_name(button), pressed, status);
    return status;
}

// Posts the button alone. The caller must have moved the pointer already; the coordinates serve
// only the log line.
std::int32_t post_positioned_button(const GameStreamPositionedMouseButton& event) {
    const auto status = lumaris_gs_input_mouse_button(button_number(event.button), event.pressed ? 1 : 0);
    log::debug(kLogTarget, "injected positioned mouse button {} pressed={} at ({}, {}) (status {})",
               button_name(event.button), event.pressed, event.x, event.y, status);
    return status;
}

// Posts one event on a display whose frames have the source size; the caller has checked trust.
GameStreamBackendResult<void> post_event(std::uint32_t display, FrameSize source, const GameStreamInputEvent& event) {
    // The frame size goes along with the coordinates, because x and y count in the viewer's frame:
    // 640, 360 is the middle of 1280x720 but not of 1920x1080.
    const auto absolute = [&](std::uint16_t x, std::uint16_t y) {
        return lumaris_gs_input_pointer_absolute(display, source.first, source.second, x, y);
    };
    return std::visit(
        [&](const auto& value) -> GameStreamBackendResult<void> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, GameStreamRelativePointer>) {
                return input_status(lumaris_gs_input_pointer_relative(value.dx, value.dy), "relative pointer");
            } else if constexpr (std::is_same_v<T, GameStreamAbsolutePointer>) {
                return input_status(absolute(value.x, value.y), "absolute pointer");
            } else if constexpr (std::is_same_v<T, GameStreamMouseButtonEvent>) {
                return input_status(post_button(value.button, value.pressed), "mouse button");
            } else if constexpr (std::is_same_v<T, GameStreamPositionedMouseButton>) {
                // If the move fails the button is not posted, since the click would land wherever
                // the pointer happens to be.
                if (auto moved = input_status(absolute(value.x, value.y), kPositionPointer); !moved) return moved;
                return input_status(post_positioned_button(value), "positioned mouse button");
            } else if constexpr (std::is_same_v<T, GameStreamScroll>) {
                return input_status(lumaris_gs_input_scroll(value.horizontal, value.vertical), "scroll");
            } else if constexpr (std::is_same_v<T, GameStreamKey>) {
                return input_status(lumaris_gs_input_key_set1(static_cast<std::int32_t>(value.code), value.pressed),
                                    "key");
            } else if constexpr (std::is_same_v<T, GameStreamText>) {
                // Empty text is a success that needs no native call.
                if (value.text.empty()) return {};
                return input_status(lumaris_gs_input_text_utf8(reinterpret_cast<const std::uint8_t*>(value.text.data()),
                                                               value.text.size()),
                                    "text");
            } else if constexpr (std::is_same_v<T, GameStreamLockKeys>) {
                return input_status(lumaris_gs_input_lock_keys(value.state, value.mask), "lock keys");
            } else {
                // Gamepad events end here as an error. debug_form takes nothing else, so an event
                // type added without a branch fails to compile unless it converts to a gamepad
                // event.
                return std::unexpected(GameStreamBackendError::input_injection_failed(
                    fmt::format("virtual gamepad input is not supported on macOS: {}", debug_form(value))));
            }
        },
        event);
}

// The session itself is skipped, so the answer is the same whether its own ledger is still in the
// map or already taken out.
bool held_by_another(const std::map<GameStreamSessionId, SessionInputLedger>& ledgers, GameStreamSessionId session,
                     auto holds) {
    for (const auto& [owner, ledger] : ledgers) {
        if (owner != session && holds(ledger)) return true;
    }
    return false;
}

// Called after a release, so that a session holding nothing leaves no entry behind. References to
// its ledger must not be used afterwards.
void forget_if_empty(std::map<GameStreamSessionId, SessionInputLedger>& ledgers, GameStreamSessionId session) {
    const auto found = ledgers.find(session);
    if (found != ledgers.end() && found->second.empty()) ledgers.erase(found);
}

bool holds(const std::map<GameStreamSessionId, SessionInputLedger>& ledgers, GameStreamSessionId session,
           auto contains) {
    // Looked up with find and not with the index operator, which would create an empty ledger just
    // by asking.
    const auto found = ledgers.find(session);
    return found != ledgers.end() && contains(found->second);
}

// Under the ledger lock: posts the button's change unless it changes nothing for the session or
// another session keeps the button down, and records what the session holds.
GameStreamBackendResult<void> press_or_release_button(BackendState& state, GameStreamSessionId session,
                                                      GameStreamMouseButton button, bool pressed, auto post) {
    const auto number = button_number(button);
    const auto contains = [number](const SessionInputLedger& ledger) { return ledger.buttons.contains(number); };
    // The lock spans the native call too. Without that, two sessions could post in one order and
    // be recorded in the other, leaving a button down that no ledger knows.
    std::lock_guard lock(state.ledger_mutex);
    auto& ledgers = state.ledgers;
    // Equal means no change: a second press of a held button, or a release of one not held. Both
    // succeed without posting.
    if (pressed == holds(ledgers, session, contains)) return {};
    // With Left pressed by A and then by B, A's press is posted and B's only recorded. When A
    // releases, B still holds it and nothing is posted; B's release then reaches the system.
    if (!held_by_another(ledgers, session, contains)) {
        // On failure the ledger stays as it was, so the same event sent again is still seen as a
        // change and posted again.
        if (auto posted = input_status(post(), "mouse button"); !posted) return posted;
    }
    if (pressed) {
        ledgers[session].buttons.insert(number);
    } else {
        // The index operator creates nothing here: a release gets this far only if the session's
        // ledger holds the button.
        ledgers[session].buttons.erase(number);
        forget_if_empty(ledgers, session);
    }
    return {};
}

// Under the ledger lock. A press is always posted (a second one is the key's auto-repeat); a
// release only when no other session holds the key.
GameStreamBackendResult<void> press_or_release_key(BackendState& state, GameStreamSessionId session,
                                                   const GameStreamKey& key) {
    const auto contains = [code = key.code](const SessionInputLedger& ledger) { return ledger.keys.contains(code); };
    // One poster for both directions; the direction is a parameter because the press and release
    // paths below decide differently when to call it.
    const auto post = [&](bool pressed) {
        return input_status(lumaris_gs_input_key_set1(static_cast<std::int32_t>(key.code), pressed ? 1 : 0), "key");
    };
    std::lock_guard lock(state.ledger_mutex);
    auto& ledgers = state.ledgers;
    const bool held = holds(ledgers, session, contains);
    if (key.pressed) {
        // Posted even if another session already holds the key. A failed press is not recorded, so
        // its later release is ignored.
        if (auto posted = post(true); !posted) return posted;
        if (!held) ledgers[session].keys.insert(key.code);
        return {};
    }
    // A release without a recorded press, such as one arriving after a reset, succeeds and posts
    // nothing.
    if (!held) return {};
    // While another session holds the key only this session's record goes; the last holder's
    // release is the one posted.
    if (!held_by_another(ledgers, session, contains)) {
        if (auto posted = post(false); !posted) return posted;
    }
    ledgers[session].keys.erase(key.code);
    forget_if_empty(ledgers, session);
    return {};
}

}  // namespace

GameStreamBackendResult<void> MacOsGameStreamBackend::dispatch_input(const GameStreamInputEvent& event) {
    if (lumaris_gs_input_is_trusted() != 1) return std::unexpected(accessibility_not_granted());
    // There is no session to take a frame size from, so 0 by 0 is passed. Nothing is recorded
    // either, so reset_input_for_session does not release what is pressed this way.
    return post_event(state_->default_display.load(), {0, 0}, event);
}

GameStreamBackendResult<void> MacOsGameStreamBackend::dispatch_input_for_session(GameStreamSessionId session,
                                                                                 const GameStreamInputEvent& event) {
    const auto display = state_->display_of(session);
    const auto source = state_->frame_size_of(session);
    if (lumaris_gs_input_is_trusted() != 1) return std::unexpected(accessibility_not_granted());
    // Buttons and keys can stay held and therefore go through the ledger; so post_event's own
    // branches for them serve only dispatch_input.
    if (const auto* button = std::get_if<GameStreamMouseButtonEvent>(&event)) {
        return press_or_release_button(*state_, session, button->button, button->pressed,
                                       [&] { return post_button(button->button, button->pressed); });
    }
    if (const auto* positioned = std::get_if<GameStreamPositionedMouseButton>(&event)) {
        // The pointer moves before the ledger is consulted, so it moves even when the button
        // change turns out to be a duplicate or is kept back for another session.
        const auto moved =
            lumaris_gs_input_pointer_absolute(display, source.first, source.second, positioned->x, positioned->y);
        if (moved != 0) return input_status(moved, kPositionPointer);
        return press_or_release_button(*state_, session, positioned->button, positioned->pressed,
                                       [&] { return post_positioned_button(*positioned); });
    }
    if (const auto* key = std::get_if<GameStreamKey>(&event)) return press_or_release_key(*state_, session, *key);
    return post_event(display, source, event);
}

GameStreamBackendResult<void> MacOsGameStreamBackend::reset_input_for_session(GameStreamSessionId session) {
    std::lock_guard lock(state_->ledger_mutex);
    auto& ledgers = state_->ledgers;
    const auto found = ledgers.find(session);
    // A session that holds nothing has no ledger, so resetting it, or resetting it twice, succeeds
    // without posting.
    if (found == ledgers.end()) return {};
    // Taken out of the map before anything is released: the loops work on their own copy, and the
    // session is forgotten even if a release fails.
    const auto released = std::move(found->second);
    ledgers.erase(found);
    for (const auto key : released.keys) {
        // Another holder keeps the key down; its own release or reset will post the release.
        if (held_by_another(ledgers, session, [key](const SessionInputLedger& l) { return l.keys.contains(key); })) {
            continue;
        }
        // A failure is only logged so that the remaining keys and buttons still get their release;
        // the reset as a whole reports success.
        if (lumaris_gs_input_key_set1(static_cast<std::int32_t>(key), 0) != 0) {
            log::debug(kLogTarget, "could not release a session key during cleanup");
        }
    }
    for (const auto button : released.buttons) {
        if (held_by_another(ledgers, session,
                            [button](const SessionInputLedger& l) { return l.buttons.contains(button); })) {
            continue;
        }
        // The recorded number is passed as it is, being the one the press was posted with.
        if (const auto status = lumaris_gs_input_mouse_button(button, 0); status != 0) {
            log::debug(kLogTarget, "could not release session mouse button {} during cleanup: status {}",
                       button_name(button), status);
        }
    }
    return {};
}

GameStreamBackendResult<void> MacOsGameStreamBackend::reset_all_input() {
    {
        // The block ends the lock before the native reset. With the ledgers cleared first, a late
        // release from a viewer finds nothing held and is not posted.
        std::lock_guard lock(state_->ledger_mutex);
        state_->ledgers.clear();
    }
    return input_status(lumaris_gs_input_reset(), "reset all input");
}

}  // namespace lumaris::service
