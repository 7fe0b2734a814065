#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "display_list.hpp"
#include "xcb_connection.hpp"
#include "xcb_shm_image_reader.hpp"

namespace lumaris::platform {

// The monitors of an X screen (RandR), each a display named by its monitor's name atom; the
// primary monitor is the main display. Without RandR monitors the whole screen is display 1.
// X displays mirror nothing; they sleep while DPMS has switched the screen off or the screen
// saver runs. Images are read through shared memory when the server offers it; the pointer comes
// from XFixes. A server that does not answer in time makes a query answer as for an unknown
// display.
class XcbDisplayList final : public DisplayList {
public:
    explicit XcbDisplayList(std::shared_ptr<const XcbConnection> connection);

    std::vector<std::uint32_t> displays() override;
    std::uint32_t main_display() override;
    Rect bounds(std::uint32_t display) override;
    PixelSize pixel_size(std::uint32_t display) override;
    std::uint32_t mirrors(std::uint32_t) override { return 0; }
    bool is_online(std::uint32_t display) override;
    bool is_asleep(std::uint32_t display) override;
    std::optional<DisplayImage> create_image(std::uint32_t display) override;
    std::optional<CursorImage> cursor_image() override;

private:
    struct Monitor {
        std::uint32_t id = 0;
        bool primary = false;
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };

    // Empty when the server did not answer.
    std::optional<std::vector<Monitor>> monitors() const;
    std::optional<Monitor> find(std::uint32_t display) const;

    std::shared_ptr<const XcbConnection> connection_;
    std::unique_ptr<XcbShmImageReader> shm_;
    bool has_dpms_ = false;
    bool has_saver_ = false;
    bool has_xfixes_ = false;
};

}  // namespace lumaris::platform
