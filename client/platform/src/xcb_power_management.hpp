#pragma once

#include <memory>
#include <mutex>

#include "power_management.hpp"
#include "xcb_connection.hpp"

namespace lumaris::platform {

// Assertions kept in a table as the recording stand-in keeps them, with their effect on an X
// session: while an assertion against display sleep is held, the screen saver and DPMS are held
// off for this client (the server lifts that by itself if the process goes), and taking it or
// declaring user activity wakes the display. Effects are best effort: a server without the
// extensions, or one that does not answer, leaves the table as the only record.
class XcbPowerManagement final : public PowerManagement {
public:
    explicit XcbPowerManagement(std::shared_ptr<const XcbConnection> connection);
    ~XcbPowerManagement() override;
    XcbPowerManagement(const XcbPowerManagement&) = delete;
    XcbPowerManagement& operator=(const XcbPowerManagement&) = delete;

    PowerStatus create_assertion(AssertionKind kind, std::uint32_t level, std::string_view name,
                                 std::uint32_t& id) override;
    PowerStatus release_assertion(std::uint32_t id) override;
    PowerStatus declare_user_activity(std::string_view name, std::uint32_t& id) override;

private:
    // Holds the display awake while the table has a display assertion, and lets go otherwise.
    void apply_display_hold();
    void wake_display() const;

    std::shared_ptr<const XcbConnection> connection_;
    RecordingPowerManagement table_;
    bool has_saver_suspend_ = false;
    bool has_dpms_ = false;
    std::mutex mutex_;  // the hold below, and the order of its X requests
    bool holding_ = false;
    bool disabled_dpms_ = false;  // DPMS was on and this client turned it off
};

}  // namespace lumaris::platform
