/*
 * Keeps the process-wide record of held keys and mouse buttons as atomic bit masks, and supplies
 * the trust check and the posting helper that the input functions share. Setters change one bit
 * atomically, so simultaneous updates of other bits are not lost.
 */
#include "quartz_input_state.hpp"

#include "platform_access.hpp"
#include "quartz_input.hpp"

namespace lumaris::native::macos {

bool QuartzInputState::key_held(std::uint16_t key_code) const {
    if (key_code >= 128) return false;
    // Key code 0x38 (56) is bit 56 of word 0; key code 100 is bit 36 of word 1.
    return (keys_[key_code / 64].load() & (std::uint64_t{1} << (key_code % 64))) != 0;
}

void QuartzInputState::set_key(std::uint16_t key_code, bool held) {
    if (key_code >= 128) return;
    const auto bit = std::uint64_t{1} << (key_code % 64);
    if (held) {
        keys_[key_code / 64].fetch_or(bit);
    } else {
        keys_[key_code / 64].fetch_and(~bit);
    }
}

std::array<std::uint64_t, 2> QuartzInputState::held_keys() const {
    // Two separate loads, so a change made between them may show in only one of the words.
    return {keys_[0].load(), keys_[1].load()};
}

bool QuartzInputState::button_held(std::uint32_t button) const {
    // The range test comes first because shifting by 32 or more would be undefined.
    return button <= kMaxMouseButton && (buttons_.load() & (1u << button)) != 0;
}

void QuartzInputState::set_button(std::uint32_t button, bool held) {
    if (button > kMaxMouseButton) return;
    if (held) {
        buttons_.fetch_or(1u << button);
    } else {
        buttons_.fetch_and(~(1u << button));
    }
}

QuartzInputState& quartz_input_state() {
    static QuartzInputState state;
    return state;
}

bool accessibility_trusted(const platform::PlatformServices& platform) {
    return platform.permissions->accessibility_trusted(false);
}

bool post_key_event(platform::EventPoster& poster, platform::SourceState state, std::uint16_t key_code, bool down,
                    std::uint64_t flags) {
    const auto source = poster.create_source(state);
    if (!source) return false;
    auto event = poster.create_keyboard_event(*source, key_code, down);
    if (!event) return false;
    // Replaces whatever flags the event was created with, Caps Lock included.
    event->flags = flags;
    poster.post(*event);
    return true;
}

}  // namespace lumaris::native::macos

extern "C" std::int32_t lumaris_gs_input_is_trusted(void) {
    return lumaris::native::macos::accessibility_trusted(*lumaris::native::macos::current_platform()) ? 1 : 0;
}
