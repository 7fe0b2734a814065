#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "event_poster.hpp"
#include "platform_services.hpp"

namespace lumaris::native::macos {

inline constexpr std::uint16_t kLeftShift = 0x38;
inline constexpr std::uint16_t kRightShift = 0x3C;
inline constexpr std::uint16_t kLeftControl = 0x3B;
inline constexpr std::uint16_t kRightControl = 0x3E;
inline constexpr std::uint16_t kLeftOption = 0x3A;
inline constexpr std::uint16_t kRightOption = 0x3D;
inline constexpr std::uint16_t kCommand = 0x37;
inline constexpr std::uint16_t kCapsLock = 0x39;
inline constexpr std::uint32_t kMaxMouseButton = 4;

// What the Quartz input layer holds down, process-wide. Bits change only after the event that
// changed them was posted, by atomic OR and AND-NOT.
class QuartzInputState {
public:
    bool key_held(std::uint16_t key_code) const;
    void set_key(std::uint16_t key_code, bool held);
    // The held key codes, lowest first.
    std::array<std::uint64_t, 2> held_keys() const;

    bool button_held(std::uint32_t button) const;
    void set_button(std::uint32_t button, bool held);
    std::uint32_t held_buttons() const { return buttons_.load(); }

    // Stores the display; true when it differs from the one stored before.
    bool exchange_logged_pointer_display(std::uint32_t display) {
        return logged_pointer_display_.exchange(display) != display;
    }

    std::mutex& input_system_lock() { return input_system_lock_; }
    std::mutex& secure_text_post_lock() { return secure_text_post_lock_; }

private:
    std::array<std::atomic<std::uint64_t>, 2> keys_{};
    std::atomic<std::uint32_t> buttons_{0};
    std::atomic<std::uint32_t> logged_pointer_display_{0};
    std::mutex input_system_lock_;      // guards the secure event input test
    std::mutex secure_text_post_lock_;  // taken before input_system_lock_
};

QuartzInputState& quartz_input_state();

bool accessibility_trusted(const platform::PlatformServices& platform);

// Creates an event from a fresh source of the state and posts it; false when either fails.
bool post_key_event(platform::EventPoster& poster, platform::SourceState state, std::uint16_t key_code, bool down,
                    std::uint64_t flags);

}  // namespace lumaris::native::macos
