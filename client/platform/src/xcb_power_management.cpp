/*
 * Records power assertions in a table and carries over to the X server whether a display assertion
 * is among them. Creating or releasing one updates the table first; then the whole table is
 * examined and requests go out only when the answer differs from `holding_`. Declared user
 * activity wakes the display without changing that hold. The mutex covers the hold state and keeps
 * the requests of one change together.
 */
#include "xcb_power_management.hpp"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include <algorithm>

namespace lumaris::platform {

XcbPowerManagement::XcbPowerManagement(std::shared_ptr<const XcbConnection> connection)
    : connection_(std::move(connection)) {
    auto* c = connection_->get();
    if (connection_->has_extension(&xcb_screensaver_id)) {
        // Suspending the saver came with version 1.1.
        const auto version =
            connection_->reply<xcb_screensaver_query_version_reply_t>(xcb_screensaver_query_version(c, 1, 1));
        has_saver_suspend_ = version && (version->server_major_version > 1 ||
                                         (version->server_major_version == 1 && version->server_minor_version >= 1));
    }
    has_dpms_ = connection_->has_extension(&xcb_dpms_id);
}

PowerStatus XcbPowerManagement::create_assertion(AssertionKind kind, std::uint32_t level, std::string_view name,
                                                 std::uint32_t& id) {
    const auto status = table_.create_assertion(kind, level, name, id);
    // Assertions of other kinds cannot change the display hold, so they cause no X traffic.
    if (status == kPowerSuccess && kind == AssertionKind::PreventUserIdleDisplaySleep) apply_display_hold();
    return status;
}

PowerStatus XcbPowerManagement::release_assertion(std::uint32_t id) {
    const auto status = table_.release_assertion(id);
    // The id does not tell the kind, so the table is examined after each successful release. With
    // two display assertions held, releasing one leaves `wanted` true and nothing is sent.
    if (status == kPowerSuccess) apply_display_hold();
    return status;
}

PowerStatus XcbPowerManagement::declare_user_activity(std::string_view name, std::uint32_t& id) {
    const auto status = table_.declare_user_activity(name, id);
    if (status == kPowerSuccess) {
        std::lock_guard lock(mutex_);
        wake_display();
        connection_->sync();
    }
    return status;
}

void XcbPowerManagement::apply_display_hold() {
    const auto held = table_.held();
    const bool wanted = std::ranges::any_of(
        held, [](const auto& assertion) { return assertion.kind == AssertionKind::PreventUserIdleDisplaySleep; });
    std::lock_guard lock(mutex_);
    if (wanted == holding_) return;
    holding_ = wanted;
    auto* c = connection_->get();
    if (has_saver_suspend_) xcb_screensaver_suspend(c, wanted ? 1 : 0);
    if (has_dpms_ && wanted) {
        const auto info = connection_->reply<xcb_dpms_info_reply_t>(xcb_dpms_info(c));
        // DPMS that was already off, or whose state could not be read, is left alone and so is not
        // turned on at release either.
        disabled_dpms_ = info && info->state != 0;
        if (disabled_dpms_) xcb_dpms_disable(c);
    } else if (has_dpms_ && disabled_dpms_) {
        xcb_dpms_enable(c);
        disabled_dpms_ = false;
    }
    if (wanted) wake_display();
    connection_->sync();
}

// Both callers hold `mutex_`, which is not recursive, so it must not be locked in here.
void XcbPowerManagement::wake_display() const {
    auto* c = connection_->get();
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    if (!has_dpms_) return;
    // Forcing a level is refused while DPMS is off, and then the screen is on anyway.
    const auto info = connection_->reply<xcb_dpms_info_reply_t>(xcb_dpms_info(c));
    if (info && info->state != 0) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
}

XcbPowerManagement::~XcbPowerManagement() {
    // The server lifts this client's saver suspension by itself, but not a DPMS setting.
    std::lock_guard lock(mutex_);
    if (!disabled_dpms_) return;
    xcb_dpms_enable(connection_->get());
    connection_->sync();
}

}  // namespace lumaris::platform
