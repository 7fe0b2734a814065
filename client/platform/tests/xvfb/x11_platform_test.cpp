#include <gtest/gtest.h>

#include <future>

#include "platform_services.hpp"
#include "xcb_connection.hpp"
#include "xvfb_server.hpp"

namespace lumaris::platform {
namespace {

using namespace std::chrono_literals;

// Each test gets its own X server and the platform's X11 services on it.
class X11PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::XvfbServer::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
        const auto started = testing::XvfbServer::start(server_);
        ASSERT_TRUE(started) << "Xvfb did not come up";
        display_ = *started;
    }

    PlatformServices services() {
        auto made = make_x11_platform(display_.c_str());
        if (!made) throw std::runtime_error("no XTEST on " + display_);
        return std::move(*made);
    }

    testing::XvfbServer server_;
    std::string display_;
};

TEST_F(X11PlatformTest, AStalledServerFailsEachCallWithinItsBound) {
    const auto platform = services();
    const auto main = platform.displays->main_display();
    ASSERT_EQ(platform.displays->pixel_size(main).width, unsigned(testing::XvfbServer::kWidth));
    server_.freeze();
    auto stalled = std::async(std::launch::async, [&] {
        return std::pair{platform.displays->displays(), platform.displays->pixel_size(main).width};
    });
    const bool answered = stalled.wait_for(30s) == std::future_status::ready;
    server_.thaw();
    ASSERT_TRUE(answered) << "the calls waited for the stalled server";
    const auto [displays, width] = stalled.get();
    EXPECT_TRUE(displays.empty());
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(platform.displays->pixel_size(main).width, unsigned(testing::XvfbServer::kWidth))
        << "the server answers again once it runs";
}

}  // namespace
}  // namespace lumaris::platform
