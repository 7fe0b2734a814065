/*
 * Turns input events that use macOS key codes, flags and button numbers into fake X input through
 * XTEST. `post` takes the mutex, sends an event by its kind and waits for the server to handle it;
 * keys go by position, while text goes by keysym. A character that no key types is bound to a
 * borrowed keycode, which a timer or the destructor clears later. The borrowed keys, the restore
 * generation and the wheel carries are shared state, so `post`, the timer and the destructor hold
 * the mutex while they use them.
 */
#include "xcb_event_poster.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "mac_key_positions.hpp"
#include "text_encoding.hpp"
#include "xcb_keyboard_layout.hpp"

namespace lumaris::platform {
namespace {

constexpr std::uint16_t kCapsLockKeyCode = 0x39;
constexpr Keysym kReturn = 0xff0d;
constexpr Keysym kTab = 0xff09;
// A character beyond Latin-1 has this bit added to its code point: the euro sign, U+20AC, becomes
// 0x010020AC.
constexpr Keysym kUnicodeKeysyms = 0x01000000;

// Auxiliary-key events: subtype 8, key type in the high half of data1, 0x0A down or 0x0B up.
constexpr std::int16_t kAuxiliaryKeySubtype = 8;
// Only this value is compared; any other state counts as a release.
constexpr std::int64_t kAuxiliaryKeyDown = 0x0A;
constexpr std::int64_t kBrightnessUpKeyType = 2;
constexpr std::int64_t kBrightnessDownKeyType = 3;

// A wheel click of X scrolls about three lines; scroll events come in pixels.
constexpr std::int64_t kPixelsPerWheelClick = 40;
// Bounds the button events one scroll can send. Clicks above it are dropped, not carried: 4000
// pixels make 100 clicks, of which 50 are sent.
constexpr int kMaxWheelClicks = 50;
constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// The keys pressed for a modifier flag, by macOS key code: the left Shift, Control, Option and
// Command; `twin_key_code` is the right-hand key of the same flag.
struct ModifierKey {
    std::uint64_t flag;
    // The bit of the server's modifier state that shows this modifier as active.
    std::uint16_t x_mask;
    std::uint16_t key_code;
    std::uint16_t twin_key_code;
};
// `press` pushes modifiers in this order and lets them go in reverse.
constexpr ModifierKey kModifierKeys[] = {
    {event_flags::kShift, XCB_MOD_MASK_SHIFT, 0x38, 0x3C},
    {event_flags::kControl, XCB_MOD_MASK_CONTROL, 0x3B, 0x3E},
    {event_flags::kOption, XCB_MOD_MASK_1, 0x3A, 0x3D},
    {event_flags::kCommand, XCB_MOD_MASK_4, 0x37, 0x37},
};

constexpr std::uint64_t kModifierFlags =
    event_flags::kShift | event_flags::kControl | event_flags::kOption | event_flags::kCommand;

// Command, Shift, Caps Lock, Option, Control and their right-hand twins.
bool is_modifier_key(std::uint16_t key_code) {
    return key_code >= 0x37 && key_code <= 0x3E;
}

// Returns 0 for a character that has no keysym, which `type_text` skips. Printable Latin-1
// characters are their own keysyms, so U+00E9 gives 0xE9.
Keysym keysym_for_character(char32_t character) {
    if (character == U'\r' || character == U'\n') return kReturn;
    if (character == U'\t') return kTab;
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) return character;
    if (character < 0x100) return 0;  // the remaining control characters type nothing
    return kUnicodeKeysyms | character;
}

// Whether the key at the position of a macOS key code is down in the server's key state.
bool key_down(const xcb_query_keymap_reply_t& keymap, std::uint16_t key_code) {
    // The key state holds one bit per keycode, lowest first: keycode 50 is bit 2 of byte 6.
    const auto keycode = x_keycode_for_mac_key(key_code);
    return keycode && (keymap.keys[*keycode / 8] & (1u << (*keycode % 8))) != 0;
}

// XTEST takes 16-bit coordinates, and converting a double outside that range is undefined, so the
// value is clamped first: 40000 becomes 32767. A NaN would pass through the clamp, so it is caught
// before.
std::int16_t to_coordinate(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::round(value), double{std::numeric_limits<std::int16_t>::min()},
                                                double{std::numeric_limits<std::int16_t>::max()}));
}

// Events count from 0 as left, right, middle, while X counts from 1 as left, middle, right. X uses
// 4 to 7 for the wheel, so further buttons start at 8.
std::uint8_t x_button(std::uint32_t button) {
    switch (button) {
        case 1:
            return 3;
        case 2:
            return 2;
        case 3:
            return 8;
        case 4:
            return 9;
        default:
            return 1;
    }
}

// Whole clicks of the pixels carried over plus the new ones, towards zero; the rest is carried.
int take_wheel_clicks(std::int32_t& carry, std::int32_t pixels) {
    // A carry of 30 and 25 new pixels make 55: one click, and 15 carried. If -70 follows, the
    // total is -55: one click the other way, and -15 carried. The sum is 64 bits wide so that it
    // cannot overflow.
    const auto total = std::int64_t{carry} + pixels;
    carry = static_cast<std::int32_t>(total % kPixelsPerWheelClick);
    return static_cast<int>(std::clamp<std::int64_t>(total / kPixelsPerWheelClick, -kMaxWheelClicks, kMaxWheelClicks));
}

}  // namespace

XcbEventPoster::XcbEventPoster(std::shared_ptr<const XcbConnection> connection, std::shared_ptr<TimerSource> timers)
    : connection_(std::move(connection)), timers_(std::move(timers)) {}

// The timer holds only a weak reference and does nothing once this object is gone, so keys still
// borrowed are given back here.
XcbEventPoster::~XcbEventPoster() {
    std::lock_guard lock(mutex_);
    restore_keymap_locked();
}

std::optional<EventSource> XcbEventPoster::create_source(SourceState state) {
    if (connection_->failed()) return std::nullopt;
    return EventSource{state};
}

// The reply gives both the position on the root window and the modifier mask, and callers use one
// or the other.
std::optional<XcbEventPoster::PointerState> XcbEventPoster::query_pointer() const {
    auto* c = connection_->get();
    const auto reply = connection_->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c, connection_->root()));
    if (!reply) return std::nullopt;
    return PointerState{Point{double(reply->root_x), double(reply->root_y)}, reply->mask};
}

std::optional<XcbEventPoster::KeySession> XcbEventPoster::read_key_session() const {
    auto* c = connection_->get();
    // Both requests go out before either reply is waited for.
    const auto pointer_cookie = xcb_query_pointer(c, connection_->root());
    auto mapping = XcbKeyboardMapping::fetch(*connection_);
    if (!mapping) {
        // Nobody will collect this reply now, so XCB is told to drop it instead of keeping it.
        xcb_discard_reply(c, pointer_cookie.sequence);
        return std::nullopt;
    }
    const auto pointer = connection_->reply<xcb_query_pointer_reply_t>(pointer_cookie);
    if (!pointer) return std::nullopt;
    return KeySession{std::move(*mapping), pointer->mask};
}

// Key events gain the Caps Lock flag and a Null event gains the pointer's location; both need the
// server's answer, and the call fails without it. Other types are left as they are, and only the
// connection is tested.
bool XcbEventPoster::complete_event(InputEvent& event) {
    if (event.type != EventType::KeyDown && event.type != EventType::KeyUp && event.type != EventType::Null) {
        return !connection_->failed();
    }
    const auto pointer = query_pointer();
    if (!pointer) return false;
    if (event.type == EventType::Null) {
        event.location = pointer->location;
    } else if ((pointer->modifiers & XCB_MOD_MASK_LOCK) != 0) {
        event.flags |= event_flags::kCapsLock;
    }
    return true;
}

// The mutex is held for the whole post, so two texts cannot rebind each other's keys halfway and a
// restore cannot clear a key in use.
void XcbEventPoster::post(const InputEvent& event) {
    std::lock_guard lock(mutex_);
    switch (event.type) {
        case EventType::KeyDown:
        case EventType::KeyUp:
            post_key(event);
            break;
        case EventType::ScrollWheel:
            post_scroll(event);
            break;
        case EventType::SystemDefined:
            post_system_defined(event);
            break;
        case EventType::Null:
            return;
        default:
            post_mouse(event);
            break;
    }
    connection_->sync();
    // The set covers one post only: it tells `key_for` which keycodes this text has already given
    // a meaning.
    bound_in_post_.clear();
}

// An event with text ignores its key code. Without text the key is pressed by position and stays
// down until its own key-up event arrives.
void XcbEventPoster::post_key(const InputEvent& event) {
    const bool down = event.type == EventType::KeyDown;
    if (!event.text.empty()) {
        // The string is typed once, with the key-down that carries it.
        if (down) type_text(event.text);
        return;
    }
    const auto keycode = x_keycode_for_mac_key(event.key_code);
    if (!keycode) return;
    // No modifiers are released here, because `press` has already let go of those it added.
    if (!down) {
        fake_key(false, *keycode);
        return;
    }
    // A modifier key is pressed bare. A Shift key-down that carries the Shift flag would otherwise
    // have `press` add Shift and release it at the end, leaving the key up.
    auto flags = is_modifier_key(event.key_code) ? 0 : event.flags & kModifierFlags;
    std::uint16_t state = 0;
    if (flags != 0) {
        const auto pointer = query_pointer();
        // Without the current state it is unknown which modifiers are held, so the key is not
        // sent.
        if (!pointer) return;
        state = pointer->modifiers;
        flags = without_held_modifiers(flags, state);
    }
    press(state, *keycode, flags, false);
}

// Drops the flags whose modifier key is physically down although `state` does not show the
// expected bit. Flags that `state` does show are left in, as `press` skips them itself.
std::uint64_t XcbEventPoster::without_held_modifiers(std::uint64_t flags, std::uint16_t state) const {
    std::optional<XcbReply<xcb_query_keymap_reply_t>> keymap;
    for (const auto& modifier : kModifierKeys) {
        if ((flags & modifier.flag) == 0 || (state & modifier.x_mask) != 0) continue;
        // Asked for at most once, and only if some flag needs it. After a failed query the
        // optional holds a null reply, so the query is not repeated and the flags stay.
        if (!keymap) keymap = connection_->reply<xcb_query_keymap_reply_t>(xcb_query_keymap(connection_->get()));
        // A key of the flag that is down already is that modifier as the session's layout makes
        // it: Right Alt is the level-3 shift (AltGr) on many layouts, and Alt added to it would
        // turn every character typed with AltGr into an Alt shortcut.
        if (*keymap && (key_down(**keymap, modifier.key_code) || key_down(**keymap, modifier.twin_key_code))) {
            flags &= ~modifier.flag;
        }
    }
    return flags;
}

// The motion goes first so that the button acts at the event's location and not where the pointer
// was.
void XcbEventPoster::post_mouse(const InputEvent& event) {
    fake_motion(event.location);
    switch (event.type) {
        case EventType::LeftMouseDown:
            fake_button(true, 1);
            break;
        case EventType::LeftMouseUp:
            fake_button(false, 1);
            break;
        case EventType::RightMouseDown:
            fake_button(true, 3);
            break;
        case EventType::RightMouseUp:
            fake_button(false, 3);
            break;
        case EventType::OtherMouseDown:
            fake_button(true, x_button(event.mouse_button));
            break;
        case EventType::OtherMouseUp:
            fake_button(false, x_button(event.mouse_button));
            break;
        default:
            break;  // moves and drags
    }
}

// X has no scroll amount: a click is a press and release of a wheel button. With nothing carried,
// a `wheel1` of 120 clicks button 4 three times, and -80 clicks button 5 twice.
void XcbEventPoster::post_scroll(const InputEvent& event) {
    const auto click = [this](std::uint8_t positive, std::uint8_t negative, int clicks) {
        for (int i = 0; i < std::abs(clicks); ++i) {
            fake_button(true, clicks > 0 ? positive : negative);
            fake_button(false, clicks > 0 ? positive : negative);
        }
    };
    click(kWheelUp, kWheelDown, take_wheel_clicks(vertical_carry_, event.wheel1));
    click(kWheelLeft, kWheelRight, take_wheel_clicks(horizontal_carry_, event.wheel2));
}

void XcbEventPoster::post_system_defined(const InputEvent& event) {
    if (event.subtype != kAuxiliaryKeySubtype) return;
    // A `data1` of 0x00020A00 splits into key type 2 and state 0x0A, which presses the
    // brightness-up key.
    const auto key_type = (event.data1 >> 16) & 0xffff;
    const bool down = ((event.data1 >> 8) & 0xff) == kAuxiliaryKeyDown;
    if (key_type == kBrightnessUpKeyType) fake_key(down, kBrightnessUpKeycode);
    if (key_type == kBrightnessDownKeyType) fake_key(down, kBrightnessDownKeycode);
}

// The mapping and modifier state are read once for the whole text, and `key_for` updates that copy
// as it binds keys. Characters with no keysym or no available key are skipped, and the rest are
// still typed.
void XcbEventPoster::type_text(std::u16string_view text) {
    const auto characters = utf16_to_utf32(text);
    if (!characters) return;
    auto session = read_key_session();
    if (!session) return;
    for (const char32_t character : *characters) {
        const auto keysym = keysym_for_character(character);
        if (keysym == 0) continue;
        const auto position = key_for(*session, keysym);
        if (!position) continue;
        // Column 1 of a key is its shifted meaning, so Shift is added for it unless already held.
        // The key is released at once, since the key-up event of a text does nothing.
        press(session->state, position->keycode, position->column == 1 ? event_flags::kShift : 0, true);
    }
    // Clients may still have these key events queued and look up the meaning when they handle
    // them, so the keys are not cleared right away.
    if (!borrowed_keycodes_.empty()) schedule_keymap_restore();
}

// Called with the mutex held. If one text schedules generation 1 and a second makes it 2, the
// first timer finds a mismatch and leaves the keys to the second.
void XcbEventPoster::schedule_keymap_restore() {
    const auto generation = ++restore_generation_;
    timers_->schedule(kKeymapRestoreDelay, [weak = weak_from_this(), generation] {
        // `self` is declared before the lock and so destroyed after it. If it is the last owner,
        // the destructor can take the mutex again.
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // A later text keeps the keys bound until its own delay has passed.
        if (generation == self->restore_generation_) self->restore_keymap_locked();
    });
}

// Needs the mutex held. If the mapping cannot be read, the list of borrowed keys is kept, so a
// later restore can still clear them.
void XcbEventPoster::restore_keymap_locked() {
    if (borrowed_keycodes_.empty()) return;
    auto* c = connection_->get();
    const auto mapping = XcbKeyboardMapping::fetch(*connection_);
    if (!mapping) return;
    // A keycode with only zero keysyms types nothing, which makes it count as unused again. The
    // row must be as wide as the server's current mapping.
    const std::vector<Keysym> nothing(mapping->keysyms_per_keycode(), 0);
    for (const auto keycode : borrowed_keycodes_) {
        xcb_change_keyboard_mapping(c, 1, keycode, mapping->keysyms_per_keycode(), nothing.data());
    }
    borrowed_keycodes_.clear();
    next_borrowed_ = 0;
    connection_->sync();
}

// Modifiers are down only around the key's press. With Shift and Control wanted and neither held,
// the order is Shift, Control, key, then Control and Shift released. With `release` false the key
// itself stays down.
void XcbEventPoster::press(std::uint16_t state, xcb_keycode_t keycode, std::uint64_t flags, bool release) {
    std::vector<xcb_keycode_t> modifiers;
    for (const auto& modifier : kModifierKeys) {
        if ((flags & modifier.flag) == 0 || (state & modifier.x_mask) != 0) continue;
        if (const auto modifier_keycode = x_keycode_for_mac_key(modifier.key_code)) {
            fake_key(true, *modifier_keycode);
            modifiers.push_back(*modifier_keycode);
        }
    }
    fake_key(true, keycode);
    if (release) fake_key(false, keycode);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) fake_key(false, *it);
}

std::optional<XcbKeyboardMapping::Position> XcbEventPoster::key_for(KeySession& session, Keysym keysym) {
    auto& mapping = session.mapping;
    // This also finds keysyms bound earlier in the same text, so a repeated character needs no
    // second binding.
    if (const auto position = mapping.find(keysym)) return position;

    // Bind the keysym to a keycode that types nothing, or else to the one borrowed longest ago.
    xcb_keycode_t keycode = 0;
    if (const auto unused = mapping.unused_keycodes(); !unused.empty()) {
        // The `assign` below takes this keycode out of the unused ones, so the next new character
        // gets another.
        keycode = unused.back();
        borrowed_keycodes_.push_back(keycode);
    } else if (!borrowed_keycodes_.empty()) {
        keycode = borrowed_keycodes_[next_borrowed_++ % borrowed_keycodes_.size()];
    } else {
        return std::nullopt;
    }
    if (bound_in_post_.contains(keycode)) {
        // The keycode already typed another character of this post; clients read its meaning
        // when they handle the key, so the keys before it go out first.
        connection_->sync();
        std::this_thread::sleep_for(kRebindSettle);
        // The keys sent so far have had their time, so all the keycodes, not just this one, may be
        // rebound without another wait.
        bound_in_post_.clear();
    }
    std::vector<Keysym> keysyms(mapping.keysyms_per_keycode(), 0);
    // Both the plain and the shifted column get the keysym, so a Shift that is held does not
    // change the character. The minimum guards a mapping with a single column.
    std::fill_n(keysyms.begin(), std::min<std::size_t>(2, keysyms.size()), keysym);
    // Sent on the same connection as the key press that follows, so the server changes the mapping
    // first.
    xcb_change_keyboard_mapping(connection_->get(), 1, keycode, mapping.keysyms_per_keycode(), keysyms.data());
    mapping.assign(keycode, keysyms);
    bound_in_post_.insert(keycode);
    return XcbKeyboardMapping::Position{keycode, 0};
}

// Caps Lock reports whether the lock is on, not whether its key is held. A private source answers
// false without asking the server, and so does a query that fails.
bool XcbEventPoster::key_state(SourceState state, std::uint16_t key_code) {
    if (state == SourceState::Private) return false;
    if (key_code == kCapsLockKeyCode) {
        const auto pointer = query_pointer();
        return pointer && (pointer->modifiers & XCB_MOD_MASK_LOCK) != 0;
    }
    const auto keymap = connection_->reply<xcb_query_keymap_reply_t>(xcb_query_keymap(connection_->get()));
    return keymap && key_down(*keymap, key_code);
}

// Holding the mutex keeps a post from rebinding keys while the mapping is read. The keyboard group
// comes from the same session as the mapping, and null means that the server did not answer or no
// layout could be made.
std::shared_ptr<const KeyboardLayout> XcbEventPoster::current_keyboard_layout() {
    std::lock_guard lock(mutex_);
    const auto session = read_key_session();
    if (!session) return nullptr;
    auto layout = keyboard_layout_of(session->mapping, keyboard_group(session->state));
    if (!layout) return nullptr;
    return std::make_shared<const KeyboardLayout>(std::move(*layout));
}

// For XTEST the time is a delay, and XCB_CURRENT_TIME is 0, so the event happens at once. Key and
// button events need no window or coordinates.
void XcbEventPoster::fake_key(bool press, xcb_keycode_t keycode) const {
    xcb_test_fake_input(connection_->get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

void XcbEventPoster::fake_button(bool press, std::uint8_t button) const {
    xcb_test_fake_input(connection_->get(), press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

// The detail of 0 makes the coordinates absolute, and the root window names the screen they belong
// to.
void XcbEventPoster::fake_motion(Point location) const {
    xcb_test_fake_input(connection_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(),
                        to_coordinate(location.x), to_coordinate(location.y), 0);
}

}  // namespace lumaris::platform
