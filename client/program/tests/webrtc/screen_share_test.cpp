/*
 * Checks screen sharing from end to end on a private X server: the test paints the root window
 * white, requests the screen over the plugin's method channel as App would, and sends the
 * resulting track to a second peer in the same process. Decoded frames arrive at a sink that
 * reduces each to a mean brightness, which the test polls. The fixture registers the plugin with
 * the program's capture bridge and keeps the capture environment both use. A second case covers
 * what happens before the native library is loaded, so it depends on no earlier test in the
 * process having loaded it.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <xcb/xcb.h>

#include <dlfcn.h>

#include <mutex>

#include "capture_test_support.hpp"
#include "engine/engine_host.hpp"
#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "lumaris_screen_capture_kit_bridge.hpp"
#include "xvfb_display.hpp"
#include "xvfb_server.hpp"

namespace lumaris::program {
namespace {

using engine::MethodResult;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using webrtc::testing::waitUntil;

// The mean luma of the latest frame the viewer decoded, and how many it decoded.
class LumaSink final : public webrtc::VideoSink {
public:
    void onFrame(std::shared_ptr<const webrtc::VideoFrame> frame) override {
        // Reads one pixel in 64, every eighth of every eighth row, which is enough for a mean: a
        // 640x480 frame gives 80 x 60 = 4800 samples. Rows are stepped by the stride, as a row may
        // be padded beyond the width.
        const auto luma = frame->plane(0);
        std::uint64_t sum = 0;
        std::uint64_t samples = 0;
        for (int row = 0; row < frame->height(); row += 8) {
            for (int column = 0; column < frame->width(); column += 8) {
                sum += std::to_integer<std::uint8_t>(luma[std::size_t(row) * frame->stride(0) + column]);
                ++samples;
            }
        }
        // The lock is taken only once the sum is done, so readers polling from the test are not
        // held up; count, size and mean then change together.
        std::lock_guard lock(mutex_);
        ++frames_;
        size_ = {frame->width(), frame->height()};
        // A frame without pixels gives 0 instead of a division by zero.
        meanLuma_ = samples != 0 ? double(sum) / samples : 0;
    }

    int frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::pair<int, int> size() const {
        std::lock_guard lock(mutex_);
        return size_;
    }
    double meanLuma() const {
        std::lock_guard lock(mutex_);
        return meanLuma_;
    }

private:
    mutable std::mutex mutex_;
    int frames_ = 0;
    std::pair<int, int> size_;
    double meanLuma_ = 0;
};

// Paints the X server's root window white, so that its picture is told apart from a blank one.
void paintRootWhite() {
    // xcb_connect returns a connection object even when it fails, so failure shows only in the
    // error check below, and the deleter has something to disconnect either way. The null name
    // selects the display in DISPLAY.
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                                  &xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(connection.get()), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    const std::uint32_t white = screen->white_pixel;
    // Changing the background alone repaints nothing; clearing the area does. A width and height
    // of 0 reach to the window's right and bottom edges, so the whole root is painted.
    xcb_change_window_attributes(connection.get(), screen->root, XCB_CW_BACK_PIXEL, &white);
    xcb_clear_area(connection.get(), 0, screen->root, 0, 0, 0, 0);
    // A round trip, so the server has painted before the capture reads the screen.
    free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
}

// The program's screen bridge on the test's own X server, reached by App's side of the WebRTC
// plugin's channel; the viewer is a second peer of this process.
class ScreenShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        auto environment = testing::x11CaptureEnvironment();
        ASSERT_TRUE(environment);
        environment_ = std::move(*environment);
        // The extension slot is static, so it is filled just before the plugin registers and
        // emptied right after. The bridge's callback captures this fixture and must not be left
        // there for the next one.
        webrtc::WebRtcPlugin::installExtension(std::make_shared<LumarisScreenCaptureKitBridge>(
            [this] { return environment_; }, [](const platform::Rect&) { return std::nullopt; }));
        plugin_ = webrtc::WebRtcPlugin::registerWith(host_.pluginRegistry().registrarForPlugin("WebRtcPlugin"));
        webrtc::WebRtcPlugin::installExtension(nullptr);
    }

    // Turns the channel's asynchronous answer into a return value by waiting up to 20 seconds. A
    // missing answer fails the test and comes back as "not implemented", so callers still get a
    // result to examine.
    MethodResult call(const std::string& method, Value arguments) {
        std::optional<MethodResult> result;
        channel_.invokeMethod(method, std::move(arguments), [&](MethodResult answer) { result = std::move(answer); });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        return result.value_or(MethodResult::notImplemented());
    }

    // The flag among the mandatory constraints marks the request for the program's bridge, and the
    // display travels as text in the exact device id.
    MethodResult shareScreen(const std::string& display) {
        return call("getDisplayMedia",
                    ValueMap{{"constraints",
                              ValueMap{{"audio", false},
                                       {"video", ValueMap{{"mandatory", ValueMap{{"lumarisUseScreenCaptureKit", true},
                                                                                 {"frameRate", 15}}},
                                                          {"deviceId", ValueMap{{"exact", display}}}}}}}});
    }

    std::string mainDisplay() { return std::to_string(environment_.displays->main_display()); }

    // Declared first and so destroyed last: the bridge's callback reads it for as long as the host
    // and the plugin exist.
    LumarisCaptureEnvironment environment_;
    engine::EngineHost host_{engine::EngineProject{}};
    engine::MethodChannel channel_{webrtc::WebRtcPlugin::kChannelName, host_.appMessenger()};
    std::shared_ptr<webrtc::WebRtcPlugin> plugin_;
};

TEST_F(ScreenShareTest, TheMarkedRequestSharesTheXScreenWhichTheOtherPeerDecodes) {
    // Needed before sharing: the other test shows that a marked request is refused until this has
    // happened.
    ASSERT_TRUE(testing::loadNativeLibraryAsApp());
    paintRootWhite();
    const auto width = std::int64_t{lumaris::testing::XvfbServer::kWidth};
    const auto height = std::int64_t{lumaris::testing::XvfbServer::kHeight};

    const auto sources = call("getDesktopSources", ValueMap{{"types", ValueList{"screen"}}});
    const auto* listed = sources.value().get("sources").asList();
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().get("id"), Value(mainDisplay()));
    EXPECT_EQ(listed->front().get("name"), Value("Main Screen"));

    const auto answer = shareScreen(mainDisplay());
    ASSERT_TRUE(answer.isSuccess()) << (answer.errorReply() ? answer.errorReply()->message : "not implemented");
    const auto* tracks = answer.value().get("videoTracks").asList();
    ASSERT_TRUE(tracks && tracks->size() == 1);
    // The whole map is compared, so an extra setting would fail too. Size comes from the X screen
    // and 15 from the request.
    EXPECT_EQ(tracks->front().get("settings"),
              Value(ValueMap{{"width", int(width)}, {"height", int(height)}, {"frameRate", 15}}));
    const std::string trackId = *tracks->front().get("id").asString();
    const std::string streamId = *answer.value().get("streamId").asString();
    // The same numbers have to come back when asked for by track id; an unknown id answers null
    // and not an error.
    const auto captured = call("lumarisGetCaptureSettings", ValueMap{{"trackId", trackId}});
    EXPECT_EQ(captured.value().get("width").asInt64(), width);
    EXPECT_EQ(captured.value().get("height").asInt64(), height);
    EXPECT_EQ(captured.value().get("frameRate").asInt64(), 15);
    EXPECT_TRUE(call("lumarisGetCaptureSettings", ValueMap{{"trackId", "unknown"}}).value().isNull());

    // The fakesink discards audio, so the test needs no sound device.
    webrtc::PeerConnectionFactory factory(webrtc::EngineOptions{.audioOutput = "fakesink"});
    webrtc::testing::LoopbackPeers peers(factory);
    std::shared_ptr<webrtc::MediaStreamTrack> received;
    // Connected before negotiation, which is when the track event may already fire.
    QObject::connect(&peers.answerer(), &webrtc::PeerConnection::trackReceived,
                     [&received](const webrtc::TrackEvent& event) { received = event.track; });
    ASSERT_TRUE(peers.offerer().addTrack(plugin_->localTrack(trackId), {streamId}));
    const auto error = peers.negotiate();
    ASSERT_FALSE(error) << error->message();
    ASSERT_TRUE(waitUntil([&] { return received != nullptr; }, std::chrono::seconds(20)));
    LumaSink sink;
    received->addSink(&sink);
    // The first pictures of a busy machine may miss parts of the screen: it is the white screen
    // that has to come through.
    EXPECT_TRUE(waitUntil([&] { return sink.frames() >= 3 && sink.meanLuma() > 200.0; }, std::chrono::seconds(30)))
        << "the viewer sees the white screen (mean luma " << sink.meanLuma() << " after " << sink.frames()
        << " frames)";
    // The sink is a local declared after the track, so it is destroyed first and has to be
    // detached before that.
    received->removeSink(&sink);
    EXPECT_EQ(sink.size(), std::pair(int(width), int(height)));

    EXPECT_TRUE(call("streamDispose", ValueMap{{"streamId", streamId}}).isSuccess());
    EXPECT_TRUE(call("lumarisGetCaptureSettings", ValueMap{{"trackId", trackId}}).value().isNull());
    // Polled and not read once, because stopping the capture may go on after the dispose call has
    // answered.
    EXPECT_TRUE(waitUntil([&] { return environment_.health->status()->transition_in_flight == 0; }));
    EXPECT_EQ(environment_.health->status()->state, 0);
}

TEST_F(ScreenShareTest, UntilAppLoadedTheNativeLibraryAMarkedRequestIsRefusedAsCoolingDown) {
    const QByteArray library = QFile::encodeName(testing::nativeFrameworksDirectory() + "/liblumaris_native.so");
    // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the
    // process, in which case the refusal can no longer be provoked.
    if (dlopen(library.constData(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        GTEST_SKIP() << "an earlier test of this process loaded the library";
    }
    const auto refused = shareScreen(mainDisplay());
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(*refused.errorReply(),
              (engine::MethodError{"ScreenCaptureKitStartFailed",
                                   "Screen capture is cooling down after the X server stopped responding",
                                   ValueMap{{"nativeCode", std::int64_t{-7}}}}));

    ASSERT_TRUE(testing::loadNativeLibraryAsApp());
    // The same plugin now accepts the same request, so the refusal left no lasting cool-down
    // behind.
    const auto shared = shareScreen(mainDisplay());
    ASSERT_TRUE(shared.isSuccess());
    const auto streamId = *shared.value().get("streamId").asString();
    EXPECT_TRUE(plugin_->localStream(streamId));
    EXPECT_TRUE(call("streamDispose", ValueMap{{"streamId", streamId}}).isSuccess());
}

}  // namespace
}  // namespace lumaris::program
