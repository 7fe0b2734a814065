#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace lumaris::platform {

// One connection to an X server with the XTEST extension; shared by the X implementations.
// XCB serialises requests itself, so any thread may use it.
class XcbConnection {
public:
    // Null `display_name` means $DISPLAY. Empty when no server answers or it lacks XTEST.
    static std::shared_ptr<XcbConnection> open(const char* display_name);

    xcb_connection_t* get() const { return connection_.get(); }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t& screen() const { return *screen_; }
    // RandR 1.5 monitors are available.
    bool has_monitors() const { return has_monitors_; }
    // Bits per pixel of images of the given depth, 0 when the server has no such format.
    std::uint8_t bits_per_pixel(std::uint8_t depth) const;
    // Waits until the server has handled every request sent so far.
    void sync() const;
    bool failed() const;

private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    const xcb_screen_t* screen_ = nullptr;
    bool has_monitors_ = false;
};

// XCB replies are malloc'ed.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply>;

}  // namespace lumaris::platform
