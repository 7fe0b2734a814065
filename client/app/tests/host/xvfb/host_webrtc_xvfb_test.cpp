#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "await_task.hpp"
#include "capture_test_support.hpp"
#include "host_webrtc_harness.hpp"
#include "lumaris_screen_capture_kit_bridge.hpp"
#include "xvfb_display.hpp"
#include "xvfb_server.hpp"

// Host mode's WebRTC viewer meets the program's own screen capturer, which captures the X server
// of this test program, where the test drew a picture it can recognise in the decoded video.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// The native library keeps to its synthetic display (its breaker reads that platform's clock);
// only the program's capturer meets the X server.
[[maybe_unused]] const bool kSyntheticNativeDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

const QString kXvfbViewer = QStringLiteral("viewer-1");
const QString kXvfbSession = QStringLiteral("session-1");

// Pixel values of the X server's 24-bit TrueColor visual.
constexpr std::uint32_t kRedPixel = 0xff0000;
constexpr std::uint32_t kBluePixel = 0x0000ff;

struct MeanColour {
    double red = 0;
    double green = 0;
    double blue = 0;
};

std::ostream& operator<<(std::ostream& out, const MeanColour& colour) {
    return out << "rgb(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

bool isRed(const MeanColour& colour) {
    return colour.red > 180 && colour.green < 80 && colour.blue < 80;
}

bool isBlue(const MeanColour& colour) {
    return colour.blue > 180 && colour.red < 80 && colour.green < 80;
}

// The mean colour of a region of an I420 picture (bounds in fractions of its size), converted as
// BT.601 limited range; coarse enough for full-range pictures too.
MeanColour meanColour(const webrtc::VideoFrame& frame, double left, double top, double right, double bottom) {
    const auto sample = [&frame](int plane, int row, int column) {
        return double(
            std::to_integer<std::uint8_t>(frame.plane(plane)[std::size_t(row) * frame.stride(plane) + column]));
    };
    double luma = 0;
    double blueDifference = 0;
    double redDifference = 0;
    int samples = 0;
    for (int row = int(top * frame.height()); row < int(bottom * frame.height()); row += 4) {
        for (int column = int(left * frame.width()); column < int(right * frame.width()); column += 4) {
            luma += sample(0, row, column);
            blueDifference += sample(1, row / 2, column / 2);
            redDifference += sample(2, row / 2, column / 2);
            ++samples;
        }
    }
    if (samples == 0) return {};
    const double y = 1.164 * (luma / samples - 16);
    const double u = blueDifference / samples - 128;
    const double v = redDifference / samples - 128;
    return {y + 1.596 * v, y - 0.392 * u - 0.813 * v, y + 2.017 * u};
}

// What the latest decoded picture shows where the test drew: the middle of the red window in the
// top-left quarter, and the blue background in the bottom-right one, away from the pointer in the
// middle of the screen. Frames come on a streaming thread.
class DrawnRegionsSink final : public webrtc::VideoSink {
public:
    struct Seen {
        int frames = 0;
        int width = 0;
        int height = 0;
        MeanColour window;
        MeanColour background;
    };

    void onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) override {
        const MeanColour window = meanColour(*frame, 0.1, 0.1, 0.4, 0.4);
        const MeanColour background = meanColour(*frame, 0.6, 0.6, 0.9, 0.9);
        std::lock_guard lock(mutex_);
        seen_ = {seen_.frames + 1, frame->width(), frame->height(), window, background};
    }

    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    Seen seen_;
};

std::string describe(const DrawnRegionsSink::Seen& seen) {
    std::ostringstream out;
    out << seen.frames << " frames, latest " << seen.width << "x" << seen.height << ", window " << seen.window
        << ", background " << seen.background;
    return out.str();
}

// Paints the X server's root window blue and maps a red window over its top-left quarter; the
// window lasts as long as the connection.
class DrawnScreen {
public:
    bool draw() {
        if (xcb_connection_has_error(connection_.get()) != 0) return false;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        xcb_change_window_attributes(connection_.get(), screen->root, XCB_CW_BACK_PIXEL, &kBluePixel);
        xcb_clear_area(connection_.get(), 0, screen->root, 0, 0, 0, 0);
        const xcb_window_t window = xcb_generate_id(connection_.get());
        const std::uint32_t attributes[] = {kRedPixel, 1};
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          screen->width_in_pixels / 2, screen->height_in_pixels / 2, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, attributes);
        xcb_map_window(connection_.get(), window);
        // A round trip, so that the server has painted before anything captures the screen.
        free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
        return xcb_connection_has_error(connection_.get()) == 0;
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_{xcb_connect(nullptr, nullptr),
                                                                             &xcb_disconnect};
};

// Host mode's WebRTC transport whose display-media requests the program's screen bridge serves
// from the X server of this test program.
class HostWebRtcXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        ASSERT_TRUE(screen_.draw());
        auto environment = program::testing::x11CaptureEnvironment();
        ASSERT_TRUE(environment);
        environment_ = std::move(*environment);
        h.factory->mediaDevices().setDisplayMediaHandler(std::make_shared<program::LumarisScreenCaptureKitBridge>(
            [this] { return environment_; }, program::desktopScreenName));
        ASSERT_TRUE(h.start());
        started_ = true;
    }

    void TearDown() override {
        if (received_) received_->removeSink(&sink_);
        viewer_.reset();
        if (started_) h.stopHosting();
    }

    DrawnScreen screen_;
    program::LumarisCaptureEnvironment environment_;
    DrawnRegionsSink sink_;
    testing::HostWebRtcHarness h;
    std::unique_ptr<testing::TestHostViewer> viewer_;
    std::shared_ptr<webrtc::MediaStreamTrack> received_;
    bool started_ = false;
};

TEST_F(HostWebRtcXvfbTest, TheViewerDecodesTheCapturedXScreenAndGetsOneCursorPolicy) {
    ASSERT_TRUE(h.startHosting());
    viewer_ = std::make_unique<testing::TestHostViewer>(h, *h.factory, kXvfbViewer, kXvfbSession);
    QObject::connect(viewer_->peer.get(), &webrtc::PeerConnection::trackReceived, viewer_.get(),
                     [this](const webrtc::TrackEvent& event) {
                         received_ = event.track;
                         received_->addSink(&sink_);
                     });
    h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kXvfbViewer, kXvfbSession));
    ASSERT_TRUE(h.awaitSentByHost(QStringLiteral("SdpOffer"), 1));
    ASSERT_TRUE(waitUntil(
        [&] {
            viewer_->pump();
            return h.transport->isPeerConnected();
        },
        20s))
        << h.hostLog().join(u'\n').toStdString();

    ASSERT_TRUE(waitUntil(
        [&] {
            viewer_->pump();
            const auto seen = sink_.seen();
            return seen.frames >= 5 && isRed(seen.window) && isBlue(seen.background);
        },
        30s))
        << describe(sink_.seen());
    const auto screenSize = std::pair(lumaris::testing::XvfbServer::kWidth, lumaris::testing::XvfbServer::kHeight);
    const auto seen = sink_.seen();
    EXPECT_EQ(std::pair(seen.width, seen.height), screenSize);
    ASSERT_NE(h.transport->capturedStream(), nullptr);
    const auto captured = h.transport->capturedStream()->videoTracks().front();
    const auto settings = captured->settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(std::pair(settings->width, settings->height), screenSize);

    const QString policy = QStringLiteral(R"({"type":"cursor_policy","cursorInVideo":true})");
    h.drainPostedEvents();
    EXPECT_EQ(viewer_->reliableMessages, QStringList{policy});

    // The viewer leaves: the capture of the X screen ends with its session.
    h.sendFromViewer(QStringLiteral("PeerDisconnected"),
                     {{"peer_id", kXvfbViewer}, {"session_id", kXvfbSession}, {"final_disconnect", true}});
    ASSERT_TRUE(waitUntil([&] { return h.transport->capturedStream() == nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return !captured->settings().has_value(); }));
}

}  // namespace
}  // namespace lumaris::app
