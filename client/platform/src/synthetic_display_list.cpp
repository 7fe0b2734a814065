/*
 * Serves display properties and images from memory instead of a real screen. Queries look a
 * display up by id and answer a zero or default value for an unknown one. Reading an image prefers
 * one fixed by a test and otherwise draws a picture from a frame counter that all displays share.
 * Every public method takes the mutex, so tests can change the displays while other threads read
 * them.
 */
#include "synthetic_display_list.hpp"

#include <algorithm>

namespace lumaris::platform {
namespace {

constexpr std::uint32_t kBarWidth = 32;
// The step is half the bar's width, so the bars of two successive frames overlap unless the bar
// wraps.
constexpr std::uint32_t kBarStep = 16;

// Grey with a white bar that moves right with every frame; 32-bit pixels, blue first.
DisplayImage test_picture(PixelSize size, std::uint32_t frame) {
    DisplayImage image{size.width, size.height, 32, size.width * 4, {}};
    image.data.assign(static_cast<std::size_t>(image.bytes_per_row) * size.height, 0x40);
    // A zero width would make the remainder below divide by zero.
    if (size.width == 0) return image;
    // At a width of 1920, frame 119 starts the bar at 1904, where the right edge cuts it to 16
    // pixels, and frame 120 starts again at 0.
    const std::uint32_t bar_left = (frame * kBarStep) % size.width;
    for (std::uint32_t y = 0; y < size.height; ++y) {
        auto* row = image.data.data() + static_cast<std::size_t>(y) * image.bytes_per_row;
        for (std::uint32_t x = bar_left; x < std::min(size.width, bar_left + kBarWidth); ++x) {
            std::fill_n(row + static_cast<std::size_t>(x) * 4, 4, 0xFF);
        }
    }
    return image;
}

}  // namespace

// Starts with one default display, whose id 1 matches the initial main_.
SyntheticDisplayList::SyntheticDisplayList() : displays_{Display{}} {}

// The caller must hold mutex_. Returns a copy, so the result does not depend on displays_ staying
// unchanged; if ids repeat, the first entry wins.
std::optional<SyntheticDisplayList::Display> SyntheticDisplayList::find(std::uint32_t display) const {
    const auto it = std::ranges::find(displays_, display, &Display::id);
    if (it == displays_.end()) return std::nullopt;
    return *it;
}

std::vector<std::uint32_t> SyntheticDisplayList::displays() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& display : displays_) ids.push_back(display.id);
    return ids;
}

std::uint32_t SyntheticDisplayList::main_display() {
    std::lock_guard lock(mutex_);
    return main_;
}

Rect SyntheticDisplayList::bounds(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    const auto found = find(display);
    return found ? found->bounds : Rect{};
}

PixelSize SyntheticDisplayList::pixel_size(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    const auto found = find(display);
    return found ? found->pixels : PixelSize{};
}

std::uint32_t SyntheticDisplayList::mirrors(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    const auto found = find(display);
    return found ? found->mirrors : 0;
}

bool SyntheticDisplayList::is_online(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    const auto found = find(display);
    return found && found->online;
}

bool SyntheticDisplayList::is_asleep(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    const auto found = find(display);
    return found && found->asleep;
}

double SyntheticDisplayList::rotation(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    const auto found = find(display);
    return found ? found->rotation : 0;
}

std::optional<DisplayImage> SyntheticDisplayList::create_image(std::uint32_t display) {
    std::lock_guard lock(mutex_);
    // A fixed image is given before the display is looked up, so it applies even to an offline or
    // unknown id and leaves the frame counter alone. An entry holding no image makes the read
    // fail.
    if (const auto fixed = fixed_images_.find(display); fixed != fixed_images_.end()) return fixed->second;
    const auto found = find(display);
    if (!found || !found->online) return std::nullopt;
    // Only a drawn picture advances the counter, so a display read in turn with another sees its
    // bar move two steps between its own reads.
    return test_picture(found->pixels, frame_++);
}

// Fixed images and the frame counter survive the change, so an image set for an id still applies
// if the new list reuses that id. The main id is stored without checking that it is in the list.
void SyntheticDisplayList::set_displays(std::vector<Display> displays, std::uint32_t main_display) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
    main_ = main_display;
}

void SyntheticDisplayList::set_asleep(std::uint32_t display, bool asleep) {
    std::lock_guard lock(mutex_);
    for (auto& entry : displays_) {
        if (entry.id == display) entry.asleep = asleep;
    }
}

void SyntheticDisplayList::set_image(std::uint32_t display, std::optional<DisplayImage> image) {
    std::lock_guard lock(mutex_);
    // Setting no image stores an empty entry rather than removing one, so the display does not go
    // back to the test picture.
    fixed_images_[display] = std::move(image);
}

}  // namespace lumaris::platform
