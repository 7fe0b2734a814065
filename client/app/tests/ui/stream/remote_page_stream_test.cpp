#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

#include "core/remote_view_transform.hpp"
#include "native_host_bridge.hpp"
#include "native_host_video_stream.hpp"
#include "qt_printers.hpp"
#include "remote_page_window.hpp"
#include "ui/widgets/remote_video_view.hpp"
#include "xvfb_display.hpp"

// The remote page over the real native host's stream: the session's frames are decoded by the
// program's own plugin into an engine texture, which the page learns of through its connection
// port and draws fitted on black.
namespace lumaris::app {
namespace {

class RemotePageStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        ASSERT_NO_FATAL_FAILURE(stream_.start());
        ASSERT_NO_FATAL_FAILURE(window_.show());
    }

    testing::NativeHostVideoStream stream_;
    // Wider than the stream's 16:9: the picture has a black bar on each side.
    testing::RemotePageWindow window_{stream_.engineHost.textureRegistry(), QSize(1200, 450)};
};

TEST_F(RemotePageStreamTest, TheVideoViewShowsTheHostsDecodedPictureFittedOnBlack) {
    ASSERT_NO_FATAL_FAILURE(stream_.compose());
    ASSERT_TRUE(stream_.connect()) << stream_.session->state().errorMessage.value_or(QString()).toStdString();
    const RemoteVideoSurface surface{stream_.adapter->state().surface->textureId(), stream_.session->state().width,
                                     stream_.session->state().height};
    window_.connection.setState({.mode = RemoteTransportMode::GameStreamDirect,
                                 .phase = RemoteConnectionPhase::Connected,
                                 .isConnected = true,
                                 .videoSurface = surface});
    ASSERT_TRUE(testing::driveUntil(
        stream_.clock, [this] { return stream_.decodedFrames >= 30; }, 12'000))
        << stream_.decodedFrames << " frames";
    window_.saveScreenshot(QStringLiteral("remote_page_gamestream_stream"));

    // Across the middle row: black up to the fitted picture and after it; inside, the synthetic
    // display's grey but for its bright bar, 32 of the display's columns wide.
    RemoteVideoView& view = window_.page().videoView();
    const QImage shown = view.grab().toImage();
    const auto fitted =
        RemoteViewTransform::fittedVideoRect(QSizeF(view.size()), QSizeF(surface.width, surface.height));
    ASSERT_TRUE(fitted);
    ASSERT_GT(fitted->left(), 100) << "the view is wider than the picture";
    const int y = view.height() / 2;
    int outside = 0;
    int black = 0;
    int inside = 0;
    int grey = 0;
    int bright = 0;
    for (int x = 0; x < shown.width(); ++x) {
        const QRgb pixel = shown.pixel(x, y);
        if (x + 1 < fitted->left() || x > fitted->right()) {
            ++outside;
            if (pixel == qRgb(0, 0, 0)) ++black;
        } else if (x > fitted->left() && x + 1 < fitted->right()) {
            ++inside;
            if (std::abs(qGray(pixel) - 0x40) <= 16) ++grey;
            if (qGray(pixel) >= 0xE0) ++bright;
        }
    }
    EXPECT_EQ(black, outside) << "the bars beside the picture";
    EXPECT_GE(grey, inside * 8 / 10) << "grey columns of " << inside;
    EXPECT_GE(bright, 4) << "the bar";
    EXPECT_LE(bright, 96) << "the bar";
    EXPECT_EQ(stream_.adapter->state().phase, GameStreamVideoAdapterPhase::ready);
}

}  // namespace
}  // namespace lumaris::app
