#pragma once

#include "display_list.hpp"
#include "event_poster.hpp"

namespace lumaris::platform {

// The facilities of a process that reaches no display session: no display to capture, and no
// session to post input into, so that both fail where they are used instead of going nowhere.
class NoDisplayList final : public DisplayList {
public:
    std::vector<std::uint32_t> displays() override { return {}; }
    std::uint32_t main_display() override { return 0; }
    Rect bounds(std::uint32_t) override { return {}; }
    PixelSize pixel_size(std::uint32_t) override { return {}; }
    std::uint32_t mirrors(std::uint32_t) override { return 0; }
    bool is_online(std::uint32_t) override { return false; }
    bool is_asleep(std::uint32_t) override { return false; }
    std::optional<DisplayImage> create_image(std::uint32_t) override { return std::nullopt; }
};

class NoSessionEventPoster final : public EventPoster {
public:
    std::optional<EventSource> create_source(SourceState) override { return std::nullopt; }
    void post(const InputEvent&) override {}
    bool key_state(SourceState, std::uint16_t) override { return false; }
    bool secure_event_input_enabled() override { return false; }
    std::shared_ptr<const KeyboardLayout> current_keyboard_layout() override { return nullptr; }

protected:
    bool complete_event(InputEvent&) override { return false; }
};

}  // namespace lumaris::platform
