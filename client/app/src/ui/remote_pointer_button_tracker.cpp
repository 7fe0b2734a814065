/*
 * Finds the changed button by comparing each new mask with the last one. Both methods store the
 * mask, so they must see every change in order.
 */
#include "ui/remote_pointer_button_tracker.hpp"

#include <array>
#include <optional>

namespace lumaris::app {
namespace {

constexpr int kTrackerPrimary = 0;
constexpr int kTrackerSecondary = 1;
constexpr std::array<int, 3> kMaskOrder{0x1, 0x2, 0x4};

// The remote button of the first of primary, secondary, middle set in `mask`.
std::optional<int> firstButton(int mask) {
    for (std::size_t index = 0; index < kMaskOrder.size(); ++index) {
        if ((mask & kMaskOrder[index]) != 0) return static_cast<int>(index);
    }
    return std::nullopt;
}

}  // namespace

int RemotePointerButtonTracker::press(int pointerId, int buttons, bool controlHeld) {
    const int newlyPressed = buttons & ~buttons_;
    // With 0x1 held, a mask of 0x3 leaves 0x2 as new and gives button 1. If nothing is new, the
    // first held button is used, and primary for an empty mask.
    int result = firstButton(newlyPressed).value_or(firstButton(buttons).value_or(kTrackerPrimary));
    buttons_ = buttons;
    // The mask is tested too, because an empty mask also yields primary.
    if (controlHeld && result == kTrackerPrimary && (buttons & 0x1) != 0) {
        controlClicks_.insert(pointerId);
        result = kTrackerSecondary;
    }
    return result;
}

int RemotePointerButtonTracker::release(int pointerId, int buttons) {
    const int released = buttons_ & ~buttons;
    int result = firstButton(released).value_or(kTrackerPrimary);
    buttons_ = buttons;
    if (controlClicks_.erase(pointerId) > 0 && result == kTrackerPrimary) result = kTrackerSecondary;
    return result;
}

}  // namespace lumaris::app
