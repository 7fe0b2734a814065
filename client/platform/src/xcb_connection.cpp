/*
 * Opens a connection to an X server and bounds the wait for each reply. A caller sends a request
 * through XCB and passes its cookie to `reply`, which ends in `wait_for_reply`; `sync` is such a
 * round trip, and `check` builds on `sync`. The screen, the limit and the monitor flag are set in
 * `open` before the object is handed out, and the const methods only read them.
 */
#include "xcb_connection.hpp"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>

namespace lumaris::platform {
namespace {

// Another thread may read the reply off the socket for us, so the socket is watched in short
// slices and the reply looked for after each.
constexpr std::chrono::milliseconds kPollSlice{20};

}  // namespace

std::shared_ptr<XcbConnection> XcbConnection::open(const char* display_name, std::chrono::milliseconds reply_limit) {
    int screen_number = 0;
    auto connection = std::make_shared<XcbConnection>();
    connection->reply_limit_ = reply_limit;
    // xcb_connect returns an object even when it fails, so it is owned first and tested after; the
    // early returns below then disconnect it.
    connection->connection_.reset(xcb_connect(display_name, &screen_number));
    auto* raw = connection->get();
    if (xcb_connection_has_error(raw) != 0) return nullptr;

    auto screens = xcb_setup_roots_iterator(xcb_get_setup(raw));
    // The display name picks the screen by index: ":0.1" gives 1, so one step is taken. An index
    // past the last screen ends with `rem` at 0.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return nullptr;
    connection->screen_ = screens.data;

    if (!connection->has_extension(&xcb_test_id)) return nullptr;
    if (connection->has_extension(&xcb_randr_id)) {
        const auto version = connection->reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(raw, 1, 5));
        connection->has_monitors_ =
            version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
    }
    return connection;
}

bool XcbConnection::has_extension(xcb_extension_t* extension) const {
    const auto* data = xcb_get_extension_data(get(), extension);
    return data != nullptr && data->present != 0;
}

std::uint8_t XcbConnection::bits_per_pixel(std::uint8_t depth) const {
    const auto* setup = xcb_get_setup(get());
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    }
    return 0;
}

void* XcbConnection::wait_for_reply(unsigned int sequence) const {
    auto* c = get();
    // The request may still sit in XCB's output buffer, and no reply would come to one never sent.
    if (xcb_flush(c) <= 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + reply_limit_;
    while (true) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Nonzero means the request is settled; after an error `reply` is still null.
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            std::free(error);
            return reply;
        }
        if (xcb_connection_has_error(c) != 0) return nullptr;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
        // The result is not needed, as a timeout, a signal and readable data all lead to another
        // look. With 7 ms left the slice is 7 ms, not 20.
        poll(&readable, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    }
    // Given up: the late reply is thrown away when it comes.
    xcb_discard_reply(c, sequence);
    return nullptr;
}

bool XcbConnection::check(xcb_void_cookie_t cookie) const {
    if (!sync()) {
        xcb_discard_reply(get(), cookie.sequence);
        return false;
    }
    // Every request up to the sync has been handled, so the check answers without waiting.
    XcbReply<xcb_generic_error_t> error(xcb_request_check(get(), cookie));
    return !error;
}

// The server handles a connection's requests in order, so the reply to this small one shows that
// those before it are done.
bool XcbConnection::sync() const {
    return reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(get())) != nullptr;
}

bool XcbConnection::failed() const {
    return xcb_connection_has_error(get()) != 0;
}

}  // namespace lumaris::platform
