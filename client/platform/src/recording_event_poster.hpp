#pragma once

#include <bitset>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "event_poster.hpp"

namespace lumaris::platform {

// Posts into a record instead of a session, and keeps the session state that posting changes
// (pointer location, keys down, Caps Lock). Tests read the record and can make source or event
// creation fail, script secure event input and choose the keyboard layout. Keeps the newest
// `capacity` events, so that a process without a display can use it for good.
class RecordingEventPoster final : public EventPoster {
public:
    explicit RecordingEventPoster(std::size_t capacity = 4096);

    std::optional<EventSource> create_source(SourceState state) override;
    void post(const InputEvent& event) override;
    bool key_state(SourceState state, std::uint16_t key_code) override;
    bool secure_event_input_enabled() override;
    std::shared_ptr<const KeyboardLayout> current_keyboard_layout() override;

    std::vector<InputEvent> events() const;
    void clear();

    Point pointer_location() const;
    void set_pointer_location(Point location);
    void set_caps_lock(bool on);

    // Secure event input answers the scripted values first, one per query, then `enabled`.
    void set_secure_event_input(bool enabled, std::vector<bool> scripted = {});
    void set_keyboard_layout(std::shared_ptr<const KeyboardLayout> layout);

    // After `successes` more sources, creating a source fails until heal().
    void fail_sources_after(std::size_t successes);
    // Creating events of this type fails until heal().
    void fail_events(EventType type);
    void heal();

protected:
    bool complete_event(InputEvent& event) override;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<InputEvent> events_;
    Point pointer_;
    bool caps_lock_ = false;
    std::bitset<128> keys_down_;
    bool secure_input_ = false;
    std::deque<bool> scripted_secure_input_;
    std::shared_ptr<const KeyboardLayout> layout_;
    std::optional<std::size_t> sources_before_failure_;
    std::set<EventType> failing_events_;
};

}  // namespace lumaris::platform
