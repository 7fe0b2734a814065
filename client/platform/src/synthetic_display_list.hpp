#pragma once

#include <map>
#include <mutex>

#include "display_list.hpp"

namespace lumaris::platform {

// Displays for a machine without a screen: by default one main display of 1920 x 1080 whose
// image is a test picture that moves with every read. Tests describe their own displays and
// can fix the image a display gives.
class SyntheticDisplayList final : public DisplayList {
public:
    struct Display {
        std::uint32_t id = 1;
        Rect bounds{0, 0, 1920, 1080};
        PixelSize pixels{1920, 1080};
        std::uint32_t mirrors = 0;
        bool online = true;
        bool asleep = false;
        double rotation = 0;
    };

    SyntheticDisplayList();

    std::vector<std::uint32_t> displays() override;
    std::uint32_t main_display() override;
    Rect bounds(std::uint32_t display) override;
    PixelSize pixel_size(std::uint32_t display) override;
    std::uint32_t mirrors(std::uint32_t display) override;
    bool is_online(std::uint32_t display) override;
    bool is_asleep(std::uint32_t display) override;
    double rotation(std::uint32_t display) override;
    std::optional<DisplayImage> create_image(std::uint32_t display) override;

    void set_displays(std::vector<Display> displays, std::uint32_t main_display);
    void set_asleep(std::uint32_t display, bool asleep);
    // The display gives exactly this image from now on (none: reading it fails).
    void set_image(std::uint32_t display, std::optional<DisplayImage> image);

private:
    std::optional<Display> find(std::uint32_t display) const;

    mutable std::mutex mutex_;
    std::vector<Display> displays_;
    std::uint32_t main_ = 1;
    std::map<std::uint32_t, std::optional<DisplayImage>> fixed_images_;
    std::uint32_t frame_ = 0;
};

}  // namespace lumaris::platform
