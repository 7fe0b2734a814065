#include "xcb_connection.hpp"

#include <xcb/randr.h>
#include <xcb/xtest.h>

namespace lumaris::platform {

std::shared_ptr<XcbConnection> XcbConnection::open(const char* display_name) {
    int screen_number = 0;
    auto connection = std::make_shared<XcbConnection>();
    connection->connection_.reset(xcb_connect(display_name, &screen_number));
    auto* raw = connection->get();
    if (xcb_connection_has_error(raw) != 0) return nullptr;

    auto screens = xcb_setup_roots_iterator(xcb_get_setup(raw));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return nullptr;
    connection->screen_ = screens.data;

    const auto* xtest = xcb_get_extension_data(raw, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) return nullptr;

    const auto* randr = xcb_get_extension_data(raw, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
        XcbReply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(raw, xcb_randr_query_version(raw, 1, 5), nullptr));
        connection->has_monitors_ =
            version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
    }
    return connection;
}

std::uint8_t XcbConnection::bits_per_pixel(std::uint8_t depth) const {
    const auto* setup = xcb_get_setup(get());
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    }
    return 0;
}

void XcbConnection::sync() const {
    XcbReply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr));
}

bool XcbConnection::failed() const {
    return xcb_connection_has_error(get()) != 0;
}

}  // namespace lumaris::platform
