/*
 * Keeps one X connection open and, for each grab, copies a rectangle of the root window into a
 * QImage; a failure gives a null image.
 */
#include "x_screen.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lumaris::program::testing {

XScreen::XScreen(const QString& display)
    : connection_(xcb_connect(display.toLocal8Bit().constData(), nullptr), &xcb_disconnect) {}

QImage XScreen::grab(QRect area) {
    xcb_connection_t* c = connection_.get();
    // xcb_connect hands back a connection object even when it fails, so the error shows only here,
    // before the setup is read.
    if (xcb_connection_has_error(c) != 0) return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const QRect whole(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    // The server refuses a rectangle that reaches past the screen, so the area is clipped first.
    const QRect part = area.isEmpty() ? whole : area.intersected(whole);
    if (part.isEmpty()) return {};
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> reply(
        xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, std::int16_t(part.x()), std::int16_t(part.y()),
                          std::uint16_t(part.width()), std::uint16_t(part.height()), ~0u),
            nullptr),
        &free);
    // The test servers run at depth 24, four bytes a pixel in the byte order of this machine:
    // what QImage's RGB32 holds.
    QImage image(part.size(), QImage::Format_RGB32);
    // The size must match exactly, as the copy below takes image.sizeInBytes() bytes out of the
    // reply.
    if (!reply || reply->depth != 24 || xcb_get_image_data_length(reply.get()) != image.sizeInBytes()) return {};
    std::memcpy(image.bits(), xcb_get_image_data(reply.get()), std::size_t(image.sizeInBytes()));
    return image;
}

}  // namespace lumaris::program::testing
