#pragma once

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace lumaris::app::testing {

// RandR monitors over parts of the X server's screen, and plain coloured windows that paint
// them; a connection of the test's own (to `display`, else $DISPLAY). Both go with the object.
class XvfbMonitors {
public:
    explicit XvfbMonitors(const char* display = nullptr) : connection_(xcb_connect(display, nullptr), &xcb_disconnect) {
        // Monitors are requests of RandR 1.5, which a client has to ask for.
        free(xcb_randr_query_version_reply(connection_.get(), xcb_randr_query_version(connection_.get(), 1, 5),
                                           nullptr));
    }

    ~XvfbMonitors() {
        xcb_connection_t* c = connection_.get();
        for (const xcb_atom_t monitor : monitors_) xcb_randr_delete_monitor(c, root(), monitor);
        for (const xcb_window_t window : windows_) xcb_destroy_window(c, window);
        xcb_flush(c);
    }

    XvfbMonitors(const XvfbMonitors&) = delete;
    XvfbMonitors& operator=(const XvfbMonitors&) = delete;

    // A monitor of that name over part of the screen; its display id (the name's atom), or none
    // when the server refuses it.
    std::optional<std::uint32_t> add(const char* name, std::int16_t x, std::uint16_t width, std::uint16_t height) {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr), &free);
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (!atom || randr == nullptr || randr->present == 0) return std::nullopt;
        // Sent raw: libxcb's own set-monitor request goes out with a length the server rejects.
        struct {
            std::uint8_t major;
            std::uint8_t minor;
            std::uint16_t length;
            xcb_window_t window;
            xcb_randr_monitor_info_t info;
        } request{};
        request.major = randr->major_opcode;
        request.minor = XCB_RANDR_SET_MONITOR;
        request.length = sizeof(request) / 4;
        request.window = root();
        // Physical size in millimetres, as a 96 dpi monitor would report it.
        request.info = {atom->atom,
                        0,
                        0,
                        0,
                        x,
                        0,
                        width,
                        height,
                        std::uint32_t(width * 254 / 960),
                        std::uint32_t(height * 254 / 960)};
        iovec part{&request, sizeof(request)};
        xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, &part, &protocol)};
        std::unique_ptr<xcb_generic_error_t, decltype(&free)> error(xcb_request_check(c, cookie), &free);
        if (error || xcb_connection_has_error(c) != 0) return std::nullopt;
        monitors_.push_back(atom->atom);
        return atom->atom;
    }

    // A borderless window of one colour (0xRRGGBB on the 24-bit screen) over that rectangle, above
    // everything and never managed; true once the server has shown it.
    bool paint(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint32_t rgb) {
        xcb_connection_t* c = connection_.get();
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {rgb, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root(), x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        windows_.push_back(window);
        const xcb_void_cookie_t mapped = xcb_map_window_checked(c, window);
        std::unique_ptr<xcb_generic_error_t, decltype(&free)> error(xcb_request_check(c, mapped), &free);
        return !error && xcb_connection_has_error(c) == 0;
    }

    // Puts the painted windows above every other window again, once the server has done so.
    void raise() {
        xcb_connection_t* c = connection_.get();
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        for (const xcb_window_t window : windows_) {
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

private:
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root; }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    std::vector<xcb_atom_t> monitors_;
    std::vector<xcb_window_t> windows_;
};

}  // namespace lumaris::app::testing
