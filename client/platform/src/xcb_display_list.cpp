/*
 * Answers questions about the monitors of an X screen, and reads their pixels and the pointer's
 * image, with a round trip to the server for each. The lookups go through `monitors`, which asks
 * afresh every time, so an id is checked against the present set and nothing has to be invalidated
 * when monitors change. The constructor finds out once which extensions exist, and later calls use
 * those flags to choose a path or to answer without asking.
 */
#include "xcb_display_list.hpp"

#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

namespace lumaris::platform {
namespace {

// Differs from 0, which `main_display` returns when the server gave no answer.
constexpr std::uint32_t kWholeScreen = 1;

}  // namespace

// `shm_` is built from the member, since the parameter has been moved from by then; this relies on
// `connection_` being declared before it. A null `shm_` makes `create_image` use plain requests.
XcbDisplayList::XcbDisplayList(std::shared_ptr<const XcbConnection> connection)
    : connection_(std::move(connection)), shm_(XcbShmImageReader::open(connection_)) {
    auto* c = connection_->get();
    has_dpms_ = connection_->has_extension(&xcb_dpms_id);
    has_saver_ = connection_->has_extension(&xcb_screensaver_id);
    // XFixes must be told which version the client speaks before anything else is asked of it.
    has_xfixes_ = connection_->has_extension(&xcb_xfixes_id) &&
                  connection_->reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c, 4, 0)) != nullptr;
}

// An unanswered query gives nullopt, while a server that lists no monitors gets the whole-screen
// entry. A returned list therefore has at least one element, which `main_display` relies on when
// it takes the front. The last argument of the request asks for active monitors only.
std::optional<std::vector<XcbDisplayList::Monitor>> XcbDisplayList::monitors() const {
    std::vector<Monitor> found;
    auto* c = connection_->get();
    if (connection_->has_monitors()) {
        const auto reply =
            connection_->reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c, connection_->root(), 1));
        if (!reply) return std::nullopt;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            const auto& info = *it.data;
            found.push_back({info.name, info.primary != 0, info.x, info.y, info.width, info.height});
        }
    }
    if (found.empty()) {
        const auto& screen = connection_->screen();
        found.push_back({kWholeScreen, true, 0, 0, screen.width_in_pixels, screen.height_in_pixels});
    }
    return found;
}

std::optional<XcbDisplayList::Monitor> XcbDisplayList::find(std::uint32_t display) const {
    const auto all = monitors();
    if (!all) return std::nullopt;
    const auto it = std::ranges::find(*all, display, &Monitor::id);
    if (it == all->end()) return std::nullopt;
    return *it;
}

std::vector<std::uint32_t> XcbDisplayList::displays() {
    std::vector<std::uint32_t> ids;
    for (const auto& monitor : monitors().value_or(std::vector<Monitor>{})) ids.push_back(monitor.id);
    return ids;
}

// Without a primary monitor the first one listed stands in.
std::uint32_t XcbDisplayList::main_display() {
    const auto all = monitors();
    if (!all) return 0;
    const auto primary = std::ranges::find(*all, true, &Monitor::primary);
    return primary != all->end() ? primary->id : all->front().id;
}

Rect XcbDisplayList::bounds(std::uint32_t display) {
    const auto monitor = find(display);
    if (!monitor) return {};
    return Rect{double(monitor->x), double(monitor->y), double(monitor->width), double(monitor->height)};
}

// Bounds and pixel size come from the same fields: X places monitors in screen pixels, so there is
// no scale factor between them.
PixelSize XcbDisplayList::pixel_size(std::uint32_t display) {
    const auto monitor = find(display);
    if (!monitor) return {};
    return PixelSize{monitor->width, monitor->height};
}

bool XcbDisplayList::is_online(std::uint32_t display) {
    return find(display).has_value();
}

// DPMS and the screen saver switch the whole screen, so every monitor of it sleeps together.
bool XcbDisplayList::is_asleep(std::uint32_t display) {
    if (!find(display)) return false;
    auto* c = connection_->get();
    if (has_dpms_) {
        // The power level counts only while DPMS is enabled, which `state` tells. If the query
        // fails or the screen is on, the screen saver still decides.
        const auto info = connection_->reply<xcb_dpms_info_reply_t>(xcb_dpms_info(c));
        if (info && info->state != 0 && info->power_level != XCB_DPMS_DPMS_MODE_ON) return true;
    }
    if (!has_saver_) return false;
    const auto saver =
        connection_->reply<xcb_screensaver_query_info_reply_t>(xcb_screensaver_query_info(c, connection_->root()));
    return saver && saver->state == XCB_SCREENSAVER_STATE_ON;
}

std::optional<DisplayImage> XcbDisplayList::create_image(std::uint32_t display) {
    const auto monitor = find(display);
    // The height divides the image length below, so an empty monitor must stop here.
    if (!monitor || monitor->width == 0 || monitor->height == 0) return std::nullopt;
    if (shm_) {
        // A failed shared-memory read is not final; the same area is then asked for over the
        // socket.
        if (auto image = shm_->read(monitor->x, monitor->y, monitor->width, monitor->height)) return image;
    }
    auto* c = connection_->get();
    const auto reply = connection_->reply<xcb_get_image_reply_t>(
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(), monitor->x, monitor->y, monitor->width,
                      monitor->height, ~0u));
    if (!reply) return std::nullopt;
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    DisplayImage image;
    image.width = monitor->width;
    image.height = monitor->height;
    image.bits_per_pixel = connection_->bits_per_pixel(reply->depth);
    // Rows may be padded, so their size is taken from the data and not from the width. At 24 bits
    // per pixel with rows padded to 32 bits, 1366 pixels take 4098 bytes but 4100 are sent:
    // 3148800 bytes over 768 rows gives 4100.
    image.bytes_per_row = static_cast<std::uint32_t>(length / monitor->height);
    image.data.resize(length);
    std::memcpy(image.data.data(), xcb_get_image_data(reply.get()), length);
    return image;
}

std::optional<CursorImage> XcbDisplayList::cursor_image() {
    if (!has_xfixes_) return std::nullopt;
    const auto reply =
        connection_->reply<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image(connection_->get()));
    if (!reply) return std::nullopt;
    const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
    // The pixel count comes from the reply's length and the size from its fields; a reply too
    // short for its own size is refused, so a reader can rely on width times height pixels.
    if (count < std::size_t{reply->width} * reply->height) return std::nullopt;
    // The pixels are copied because the reply is freed on return.
    return CursorImage{.x = reply->x,
                       .y = reply->y,
                       .width = reply->width,
                       .height = reply->height,
                       .hot_x = reply->xhot,
                       .hot_y = reply->yhot,
                       .pixels = std::vector<std::uint32_t>(pixels, pixels + count)};
}

}  // namespace lumaris::platform
