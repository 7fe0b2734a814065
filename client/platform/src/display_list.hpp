#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lumaris::platform {

// A rectangle in global display coordinates (points).
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A copy of what a display shows: rows of `bytes_per_row` bytes.
struct DisplayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t bytes_per_row = 0;
    std::vector<std::uint8_t> data;
};

// The pointer as the session shows it: `width` x `height` premultiplied pixels, alpha in the
// top byte, then red, green and blue; its hot spot (`hot_x`, `hot_y` within the image) lies at
// (`x`, `y`) in global display coordinates.
struct CursorImage {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
    std::vector<std::uint32_t> pixels;
};

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The displays of the session. Identifiers are non-zero; queries about an unknown display
// answer empty values (zero bounds and size, not online), and so do queries the session cannot
// answer (no displays, main display 0).
class DisplayList {
public:
    virtual ~DisplayList() = default;

    // The identifiers of the displays the session has now.
    virtual std::vector<std::uint32_t> displays() = 0;
    virtual std::uint32_t main_display() = 0;
    virtual Rect bounds(std::uint32_t display) = 0;
    virtual PixelSize pixel_size(std::uint32_t display) = 0;
    // The display this one mirrors, or 0.
    virtual std::uint32_t mirrors(std::uint32_t display) = 0;
    virtual bool is_online(std::uint32_t display) = 0;
    virtual bool is_asleep(std::uint32_t display) = 0;
    // Degrees the display is rotated by, as the system reports them (any value, also negative).
    virtual double rotation(std::uint32_t) { return 0; }
    // Empty when the display cannot be read.
    virtual std::optional<DisplayImage> create_image(std::uint32_t display) = 0;
    // Empty when the session shows no pointer or cannot say.
    virtual std::optional<CursorImage> cursor_image() { return std::nullopt; }
};

}  // namespace lumaris::platform
