/*
 * Posts pointer moves, button changes and scrolling as mouse events. Relative and absolute moves
 * each work out a target point and hand it to LumarisPostPointerMotion, which chooses between a
 * move and a drag from the buttons in the shared input state; the button function keeps that
 * record current. An absolute position passes through mirroring, letter-box removal and the
 * display bounds before it becomes a point, while a relative one is added to the present pointer
 * location.
 */
#include <algorithm>
#include <cmath>

#include "display_mirroring.hpp"
#include "macos_status.hpp"
#include "native_log.hpp"
#include "platform_access.hpp"
#include "quartz_input.hpp"
#include "quartz_input_state.hpp"

namespace lumaris::native::macos {
namespace {

using platform::EventType;
using platform::SourceState;

constexpr char kQuartzInputPointerLogTarget[] = "lumaris_native::macos";
constexpr double kMaxPointerCoordinate = 65535.0;

struct MouseButtonTypes {
    EventType down;
    EventType up;
};

MouseButtonTypes button_types(std::uint32_t button) {
    switch (button) {
        case 0:
            return {EventType::LeftMouseDown, EventType::LeftMouseUp};
        case 1:
            return {EventType::RightMouseDown, EventType::RightMouseUp};
        // Buttons 2 to 4 share these types; the button number given to the event tells them apart.
        default:
            return {EventType::OtherMouseDown, EventType::OtherMouseUp};
    }
}

// A move while a button is held is a drag of the first held button.
std::pair<EventType, std::uint32_t> motion_type(std::uint32_t held_buttons) {
    // Bit n stands for button n. Held bits 0b110 give a right drag with button 1, and 0b1000 gives
    // an other-button drag with button 3.
    if ((held_buttons & 0x1) != 0) return {EventType::LeftMouseDragged, 0};
    if ((held_buttons & 0x2) != 0) return {EventType::RightMouseDragged, 1};
    for (std::uint32_t button = 2; button <= kMaxMouseButton; ++button) {
        if ((held_buttons & (1u << button)) != 0) return {EventType::OtherMouseDragged, button};
    }
    return {EventType::MouseMoved, 0};
}

// Reads the present pointer position from a null event that is created but not posted. Empty when
// the source or the event cannot be created.
std::optional<platform::Point> pointer_location(platform::EventPoster& poster) {
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return std::nullopt;
    const auto probe = poster.create_null_event(*source);
    if (!probe) return std::nullopt;
    return probe->location;
}

// Undoes the centred letter-box or pillar-box of a display of the bounds' aspect inside a frame
// of the source size.
void remove_letter_box(double& nx, double& ny, std::uint32_t source_width, std::uint32_t source_height,
                       const platform::Rect& bounds) {
    if (source_width == 0 || source_height == 0 || bounds.width <= 0 || bounds.height <= 0) return;
    // The smaller ratio is the scale at which the whole display fits the frame. A 1440x1080
    // display in a 1920x1080 frame has ratios 1.33 and 1, so the content is 1440x1080 with bars of
    // 240 on the left and right. Then nx = 0.25 is 480 in the frame, and (480 - 240) / 1440 gives
    // 0.167, while ny is unchanged.
    const double width_ratio = source_width / bounds.width;
    const double height_ratio = source_height / bounds.height;
    // std::min hands back its first argument when that is NaN, so without this test a NaN width
    // ratio would spoil the vertical axis as well.
    const double scale = std::isnan(width_ratio) ? height_ratio : std::min(width_ratio, height_ratio);
    const double content_width = bounds.width * scale;
    const double content_height = bounds.height * scale;
    if (content_width <= 0 || content_height <= 0) return;
    const auto unbox = [](double n, double source, double content) {
        // A position on a bar falls below 0 or above 1 and is clamped to the nearest edge of the
        // content.
        return std::clamp((n * source - (source - content) / 2) / content, 0.0, 1.0);
    };
    nx = unbox(nx, source_width, content_width);
    ny = unbox(ny, source_height, content_height);
}

}  // namespace
}  // namespace lumaris::native::macos

using namespace lumaris::native::macos;

extern "C" std::int32_t LumarisPostPointerMotion(std::int32_t delta_x, std::int32_t delta_y, double x, double y) {
    const auto platform = current_platform();
    auto& poster = *platform->events;
    const auto [type, button] = motion_type(quartz_input_state().held_buttons());
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return kEventFailed;
    auto event = poster.create_mouse_event(*source, type, {x, y}, button);
    if (!event) return kEventFailed;
    // The deltas travel beside the target point: a relative move passes its real ones, an absolute
    // move passes 0.
    event->delta_x = delta_x;
    event->delta_y = delta_y;
    poster.post(*event);
    return kPosted;
}

extern "C" std::int32_t lumaris_gs_input_pointer_relative(std::int32_t delta_x, std::int32_t delta_y) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    const auto location = pointer_location(*platform->events);
    if (!location) return kEventFailed;
    // The sum is formed in double, so large deltas cannot overflow an integer. The target is not
    // clamped to a display here.
    return LumarisPostPointerMotion(delta_x, delta_y, location->x + delta_x, location->y + delta_y);
}

extern "C" std::int32_t lumaris_gs_input_pointer_absolute(std::uint32_t display_id, std::uint32_t source_width,
                                                          std::uint32_t source_height, std::uint16_t x,
                                                          std::uint16_t y) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    auto& displays = *platform->displays;
    // A display_id of 0 selects the main display. From here on only the display that
    // follow_mirroring answers is used.
    const auto display = follow_mirroring(displays, display_id != 0 ? display_id : displays.main_display());
    const auto bounds = displays.bounds(display);
    // The exchange keeps the last display, so a run of moves on one display logs a single line. It
    // comes before the online test, so a display about to be refused is logged too.
    if (quartz_input_state().exchange_logged_pointer_display(display)) {
        lumaris::service::log::info(kQuartzInputPointerLogTarget,
                                    "[LumarisGameStream] absolute pointer now maps onto display {} "
                                    "(bounds={:.0f},{:.0f} {:.0f}x{:.0f})",
                                    display, bounds.x, bounds.y, bounds.width, bounds.height);
    }
    if (!displays.is_online(display)) return kUnsupported;
    if (bounds.width <= 0 || bounds.height <= 0) return kEventFailed;

    double nx = x / kMaxPointerCoordinate;
    double ny = y / kMaxPointerCoordinate;
    remove_letter_box(nx, ny, source_width, source_height, bounds);
    // 65535 reaches the last point of the display, not the edge beyond it.
    const double target_x = bounds.x + std::max(0.0, bounds.width - 1) * nx;
    // With bounds.y = 0 and a height of 1080, ny = 0.5 gives 539.5 and ny = 1 gives 1079. The max
    // keeps a height below 1 from producing a negative span.
    const double target_y = bounds.y + std::max(0.0, bounds.height - 1) * ny;
    return LumarisPostPointerMotion(0, 0, target_x, target_y);
}

extern "C" std::int32_t lumaris_gs_input_mouse_button(std::uint32_t button, std::int32_t pressed) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    if (button > kMaxMouseButton) return kUnsupported;
    auto& poster = *platform->events;
    const auto location = pointer_location(poster);
    if (!location) return kEventFailed;
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return kEventFailed;
    const auto types = button_types(button);
    const auto event = poster.create_mouse_event(*source, pressed != 0 ? types.down : types.up, *location, button);
    if (!event) return kEventFailed;
    poster.post(*event);
    // Later moves read this bit to become drags, and reset reads it to find buttons to release, so
    // it must follow what was really posted.
    quartz_input_state().set_button(button, pressed != 0);
    return kPosted;
}

extern "C" std::int32_t lumaris_gs_input_scroll(std::int32_t horizontal, std::int32_t vertical) {
    const auto platform = current_platform();
    if (!accessibility_trusted(*platform)) return kNotTrusted;
    auto& poster = *platform->events;
    const auto source = poster.create_source(SourceState::HidSystem);
    if (!source) return kEventFailed;
    // The vertical amount comes first here, the reverse of this function's own parameter order.
    const auto event = poster.create_scroll_event(*source, vertical, horizontal);
    if (!event) return kEventFailed;
    poster.post(*event);
    return kPosted;
}
