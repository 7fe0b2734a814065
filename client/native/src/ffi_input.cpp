/*
 * Injects keyboard, text, mouse and scroll input through one process-wide injector. Each injection
 * goes through with_injector, which holds a mutex while it creates the injector if needed and runs
 * the operation, so calls from several threads take turns. Scaled mouse moves first map their
 * coordinates onto the chosen capture display, whose id is kept in a separate atomic. Failures are
 * logged, and only the text call also returns them.
 */
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "input/macos_input_injector.hpp"
#include "lumaris_native_input.h"
#include "macos/platform_access.hpp"
#include "native_log.hpp"
#include "text_encoding.hpp"

namespace {

namespace log = lumaris::service::log;
using lumaris::native::InputInjector;
using lumaris::native::InputResult;
using lumaris::native::MouseButton;

constexpr char kInputLogTarget[] = "lumaris_native::ffi";
// Counted in UTF-8 bytes, not characters; a text of exactly this size is accepted.
constexpr uint32_t kMaxTextBytes = 65536;

std::mutex g_injector_mutex;
std::unique_ptr<InputInjector> g_injector;  // made by the first call of a trusted process
// Zero means no display was chosen, so the main display is used. Relaxed order is enough because
// the id publishes no other data.
std::atomic<uint32_t> g_capture_display_id{0};

// Runs one operation on the process's injector, creating it once the process is trusted.
template <typename Operation>
InputResult with_injector(Operation&& operation) {
    // Held until the operation ends. The mutex is not recursive, so an operation must not call
    // with_injector again.
    std::lock_guard lock(g_injector_mutex);
    if (!g_injector) {
        // Asked again on each call until an injector exists, so a permission granted later is
        // picked up by the next call. Once the injector is made, this check is skipped.
        if (!lumaris::native::macos::current_platform()->permissions->accessibility_trusted(false)) {
            return std::unexpected(lumaris::native::InputError::permission_denied());
        }
        g_injector = std::make_unique<lumaris::native::MacOSInputInjector>();
    }
    return operation(*g_injector);
}

void log_failure(const InputResult& result, const char* what) {
    if (!result) log::error(kInputLogTarget, "{} {}", what, result.error().message());
}

// Rounds half away from zero and saturates; not-a-number becomes 0.
int32_t saturating_round(double value) {
    // Both range tests below are false for not-a-number, and casting it to an integer is
    // undefined, so it has to be caught first.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    // Clamping comes before the cast, which is undefined for values out of range: 3e9 becomes
    // 2147483647. Both limits are exact in a double.
    if (rounded >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(rounded);
}

lumaris::platform::Rect capture_display_bounds() {
    const auto platform = lumaris::native::macos::current_platform();
    auto& displays = *platform->displays;
    if (const auto display = g_capture_display_id.load(std::memory_order_relaxed); display != 0) {
        const auto bounds = displays.bounds(display);
        // A display without a positive area falls through to the main one, since scaling to a
        // width of 0 would put every point on the same column.
        if (bounds.width > 0 && bounds.height > 0) return bounds;
    }
    return displays.bounds(displays.main_display());
}

}  // namespace

extern "C" void lumaris_inject_key(uint32_t key_code, uint32_t scan_code, uint32_t pressed) {
    const auto result =
        with_injector([&](InputInjector& injector) { return injector.inject_key(key_code, scan_code, pressed != 0); });
    if (!result) log::error(kInputLogTarget, "Failed to inject key");
}

extern "C" int32_t lumaris_inject_text(const uint8_t* text, uint32_t length) {
    // The return codes separate the causes: -1 for a bad pointer or length, -2 for malformed UTF-8
    // and -3 for a failed injection.
    if (text == nullptr || length == 0 || length > kMaxTextBytes) return -1;
    const std::span<const uint8_t> bytes(text, length);
    // Only the success of the conversion matters here; the injector receives the original bytes.
    if (!lumaris::platform::utf8_to_utf16(bytes)) return -2;
    const auto result = with_injector([&](InputInjector& injector) { return injector.inject_text(bytes); });
    if (!result) {
        log::error(kInputLogTarget, "Failed to inject text");
        return -3;
    }
    return 0;
}

extern "C" void lumaris_inject_mouse_move(int32_t x, int32_t y, uint32_t absolute) {
    log_failure(with_injector([&](InputInjector& injector) { return injector.inject_mouse_move(x, y, absolute != 0); }),
                "Failed to inject mouse move:");
}

extern "C" void lumaris_inject_mouse_move_scaled(int32_t x, int32_t y, int32_t source_width, int32_t source_height) {
    // Without a positive source size there is nothing to scale by, so the coordinates pass through
    // unchanged and no division by zero can occur.
    int32_t target_x = x;
    int32_t target_y = y;
    if (source_width > 0 && source_height > 0) {
        const auto bounds = capture_display_bounds();
        // Scales to the display's size, then shifts by its origin: x 960 of a source 1920 wide, on
        // a display 1440 wide at x 100, gives 960 * 1440 / 1920 + 100 = 820. Converting x to
        // double first keeps the product from overflowing an integer.
        target_x = saturating_round(double(x) * bounds.width / source_width + bounds.x);
        target_y = saturating_round(double(y) * bounds.height / source_height + bounds.y);
    }
    log_failure(
        with_injector([&](InputInjector& injector) { return injector.inject_mouse_move_scaled(target_x, target_y); }),
        "Failed to inject scaled mouse move:");
}

extern "C" void lumaris_inject_mouse_button(uint32_t button, uint32_t pressed) {
    // A number above Extra2 is treated as Left instead of being refused. The range test comes
    // before the cast, so no value beyond the enum's last button reaches the injector.
    const auto mapped =
        button <= static_cast<uint32_t>(MouseButton::Extra2) ? static_cast<MouseButton>(button) : MouseButton::Left;
    log_failure(
        with_injector([&](InputInjector& injector) { return injector.inject_mouse_button(mapped, pressed != 0); }),
        "Failed to inject mouse button:");
}

extern "C" void lumaris_inject_mouse_scroll(int32_t delta) {
    // The one-axis form is the 2D scroll with a horizontal delta of 0.
    log_failure(with_injector([&](InputInjector& injector) { return injector.inject_mouse_wheel(0, delta); }),
                "Failed to inject mouse scroll:");
}

extern "C" void lumaris_inject_mouse_scroll_2d(int32_t delta_x, int32_t delta_y) {
    log_failure(with_injector([&](InputInjector& injector) { return injector.inject_mouse_wheel(delta_x, delta_y); }),
                "Failed to inject 2D mouse scroll:");
}

extern "C" void lumaris_set_capture_display(uint32_t display_id) {
    // Applies from the next scaled move; one that has already read the old id finishes with it.
    g_capture_display_id.store(display_id, std::memory_order_relaxed);
}
