#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace lumaris::platform {

// XCB replies are malloc'ed.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply>;

// One connection to an X server with the XTEST extension; shared by the X implementations.
// XCB serialises requests itself, so any thread may use it. Every round trip waits at most
// `reply_limit`, so a stalled server fails the one call instead of blocking its caller for good.
class XcbConnection {
public:
    static constexpr std::chrono::milliseconds kReplyLimit{2000};

    // Null `display_name` means $DISPLAY. Empty when no server answers or it lacks XTEST.
    static std::shared_ptr<XcbConnection> open(const char* display_name,
                                               std::chrono::milliseconds reply_limit = kReplyLimit);

    xcb_connection_t* get() const { return connection_.get(); }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t& screen() const { return *screen_; }
    // RandR 1.5 monitors are available.
    bool has_monitors() const { return has_monitors_; }
    bool has_extension(xcb_extension_t* extension) const;
    // Bits per pixel of images of the given depth, 0 when the server has no such format.
    std::uint8_t bits_per_pixel(std::uint8_t depth) const;

    // The reply to a request, or none when the server answered with an error or not in time.
    template <typename Reply, typename Cookie>
    XcbReply<Reply> reply(Cookie cookie) const {
        return XcbReply<Reply>(static_cast<Reply*>(wait_for_reply(cookie.sequence)));
    }
    // Whether a checked request without a reply succeeded within the limit.
    bool check(xcb_void_cookie_t cookie) const;
    // Waits until the server has handled every request sent so far; false when it did not in time.
    bool sync() const;
    bool failed() const;

private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    void* wait_for_reply(unsigned int sequence) const;

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    const xcb_screen_t* screen_ = nullptr;
    std::chrono::milliseconds reply_limit_ = kReplyLimit;
    bool has_monitors_ = false;
};

}  // namespace lumaris::platform
