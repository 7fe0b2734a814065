/*
 * Puts plain or picture-filled windows on an X display and reads the screen's pixels back, all
 * through XCB. The static factories open a connection and answer null when that fails; the window
 * classes then create their window over the root. Drawing requests are queued, and the sync() that
 * ends each drawing method waits for the server to handle them. The reader copies from the root
 * window, so it sees what is on the screen whichever client drew it.
 */
#include "x_screen.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumaris::bench {
namespace {

// The server's pixel value of a colour on the 24-bit TrueColor screens of Xvfb.
std::uint32_t pixelOf(QRgb colour) {
    // The top byte of a QRgb is alpha, which a pixel of depth 24 lacks: 0xff336699 becomes
    // 0x336699.
    return colour & 0xffffffu;
}

// A window of `area` over the root window of `connection`, filled with `background`, shown.
xcb_window_t showWindow(platform::XcbConnection& connection, QRect area, QRgb background) {
    auto* c = connection.get();
    const xcb_window_t window = xcb_generate_id(c);
    // Override-redirect: no window manager runs on a test's display, and nothing should place it.
    const std::uint32_t values[] = {pixelOf(background), 1};
    // The server takes the values in ascending order of their mask bits, so the background pixel
    // must stay ahead of the override-redirect flag.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection.root(), std::int16_t(area.x()),
                      std::int16_t(area.y()), std::uint16_t(area.width()), std::uint16_t(area.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.screen().root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // Creating and mapping are only queued here; the caller has to sync before it relies on the
    // window.
    xcb_map_window(c, window);
    return window;
}

}  // namespace

ColourPatch::ColourPatch(std::shared_ptr<platform::XcbConnection> connection, QRect area)
    : connection_(std::move(connection)), area_(area) {}

std::unique_ptr<ColourPatch> ColourPatch::show(const std::string& display, QRect area, QRgb colour) {
    auto connection = platform::XcbConnection::open(display.c_str());
    if (!connection) return nullptr;
    // Plain new, because make_unique cannot reach the private constructor.
    std::unique_ptr<ColourPatch> patch(new ColourPatch(connection, area));
    patch->window_ = showWindow(*connection, area, colour);
    // The patch already owns the window, so on failure its destructor destroys it.
    if (!patch->paint(colour)) return nullptr;
    return patch;
}

ColourPatch::~ColourPatch() {
    xcb_destroy_window(connection_->get(), window_);
    connection_->sync();
}

bool ColourPatch::paint(QRgb colour) {
    auto* c = connection_->get();
    const std::uint32_t pixel = pixelOf(colour);
    xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXEL, &pixel);
    // A new background pixel alone changes nothing on screen; clearing repaints with it. Width and
    // height 0 stand for the rest of the window, so this covers all of it.
    xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
    return connection_->sync();
}

PictureWindow::PictureWindow(std::shared_ptr<platform::XcbConnection> connection, QRect area)
    : connection_(std::move(connection)), area_(area) {}

std::unique_ptr<PictureWindow> PictureWindow::show(const std::string& display, QRect area) {
    auto connection = platform::XcbConnection::open(display.c_str());
    if (!connection) return nullptr;
    std::unique_ptr<PictureWindow> window(new PictureWindow(connection, area));
    // Black until the first put().
    window->window_ = showWindow(*connection, area, 0xff000000u);
    window->context_ = xcb_generate_id(connection->get());
    // Every put() draws through this context. It is created for the window so that both have the
    // same depth, as the server demands.
    xcb_create_gc(connection->get(), window->context_, window->window_, 0, nullptr);
    if (!connection->sync()) return nullptr;
    return window;
}

PictureWindow::~PictureWindow() {
    xcb_free_gc(connection_->get(), context_);
    xcb_destroy_window(connection_->get(), window_);
    connection_->sync();
}

bool PictureWindow::put(const QImage& picture) {
    auto* c = connection_->get();
    const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
    // 32 bits per pixel at depth 24, as the server reads them back; in bands of rows that each fit
    // one request.
    const auto rowBytes = std::size_t(pixels.width()) * 4;
    // XCB gives the limit in units of 4 bytes, and the request header takes its share. With a
    // limit of 65,535 units, 262,116 bytes remain: at a width of 1280, a row is 5,120 bytes and a
    // band 51 rows, so 720 rows go out as 14 full bands and one of 6.
    const auto requestBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - sizeof(xcb_put_image_request_t);
    // At least one row, or the loop below would never advance.
    const int bandRows = std::max(1, int(requestBytes / rowBytes));
    for (int top = 0; top < pixels.height(); top += bandRows) {
        const int rows = std::min(bandRows, pixels.height() - top);
        std::vector<std::uint8_t> band(rowBytes * std::size_t(rows));
        for (int y = 0; y < rows; ++y)
            std::memcpy(band.data() + rowBytes * std::size_t(y), pixels.constScanLine(top + y), rowBytes);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, context_, std::uint16_t(pixels.width()),
                      std::uint16_t(rows), 0, std::int16_t(top), 0, 24, std::uint32_t(band.size()), band.data());
    }
    // One sync after the last band covers them all and saves a round trip for each.
    return connection_->sync();
}

std::unique_ptr<ScreenReader> ScreenReader::open(const std::string& display) {
    auto connection = platform::XcbConnection::open(display.c_str());
    if (!connection) return nullptr;
    return std::unique_ptr<ScreenReader>(new ScreenReader(std::move(connection)));
}

QImage ScreenReader::read() const {
    const auto& screen = connection_->screen();
    return read(QRect(0, 0, screen.width_in_pixels, screen.height_in_pixels));
}

QImage ScreenReader::read(QRect area) const {
    auto* c = connection_->get();
    // The mask ~0u asks for all colour planes. The area must lie within the root window, or the
    // server answers with an error instead of an image.
    const auto image = connection_->reply<xcb_get_image_reply_t>(
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(), std::int16_t(area.x()), std::int16_t(area.y()),
                      std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u));
    // 32 bits per pixel at depth 24: each row is the width's pixels as 0xffRRGGBB would be without
    // its alpha, which Format_RGB32 ignores.
    const auto bytes = std::size_t(area.width()) * std::size_t(area.height()) * 4;
    // The length is checked before copying, so the loop cannot read past the reply: an area of
    // 100x50 needs 20,000 bytes.
    if (!image || image->depth != 24 || std::size_t(xcb_get_image_data_length(image.get())) < bytes) return {};
    QImage picture(area.size(), QImage::Format_RGB32);
    for (int y = 0; y < area.height(); ++y) {
        std::memcpy(picture.scanLine(y), xcb_get_image_data(image.get()) + std::size_t(y) * area.width() * 4,
                    std::size_t(area.width()) * 4);
    }
    return picture;
}

}  // namespace lumaris::bench
