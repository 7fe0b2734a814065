/*
 * Exercises the WebRTC plugin through its method channel, with and without an extension that can
 * take over screen capture. Each test registers a plugin on an engine host, sends calls over the
 * channel and compares the replies with the exact maps expected. A scripted extension either takes
 * a call or declines it, and the plugin's own answer is expected where it declines. The tests also
 * look past the replies, at the constraints the extension received, the streams the plugin holds
 * and the stop handler of a track.
 */
#include "webrtc_plugin.hpp"

#include "engine/engine_host.hpp"
#include "event_wait.hpp"
#include "ready_future.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

using engine::MethodResult;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::waitUntil;

// Takes marked display-media requests (with a stream of one video track, or the error that
// `failure` holds), screen-only listings and the method "extended"; declines the rest.
class ScriptedExtension : public WebRtcPluginExtension {
public:
    std::optional<QFuture<DisplayMediaResult>> getDisplayMedia(const DisplayMediaConstraints& constraints) override {
        // Recorded before the decision below, so a declined request is seen here too.
        lastConstraints = constraints;
        const auto marked = constraints.mandatory.find("marked");
        // Only the key's presence counts, so {"marked", false} would be taken as well. Returning
        // nothing declines the request, while a future holding an error takes it and fails it.
        if (marked == constraints.mandatory.end()) return std::nullopt;
        if (failure) return readyFuture<DisplayMediaResult>(std::unexpected(*failure));
        auto stream = std::make_shared<MediaStream>("stream-1");
        auto track = MediaStreamTrack::createVideoTrack("track-1", std::make_shared<VideoTrackSource>(30));
        // The handler keeps a bare pointer to this extension, which must therefore outlive any
        // stop of the track.
        track->setStopHandler([this] { ++tracksStopped; });
        stream->addTrack(track);
        return readyFuture<DisplayMediaResult>(stream);
    }

    std::optional<QFuture<DesktopSourcesResult>> getDesktopSources(const std::vector<std::string>& types) override {
        // The whole list must match: {"screen", "window"} is declined although it contains
        // "screen".
        if (types != std::vector<std::string>{"screen"}) return std::nullopt;
        return readyFuture<DesktopSourcesResult>(std::vector<DesktopSource>{{"7", "Main Screen", "screen"}});
    }

    bool handleMethodCall(WebRtcPlugin&, const engine::MethodCall& call, engine::MethodReply& reply) override {
        if (call.method != "extended") return false;
        reply.success(call.arguments);
        return true;
    }

    std::optional<MediaDevicesError> failure;
    std::optional<DisplayMediaConstraints> lastConstraints;
    int tracksStopped = 0;
};

class WebRtcPluginTest : public ::testing::Test {
protected:
    // The extension is installed through a static function, so it must be in place before
    // registerWith creates the plugin that is to use it.
    void registerPlugin(std::shared_ptr<WebRtcPluginExtension> extension) {
        WebRtcPlugin::installExtension(std::move(extension));
        plugin_ = WebRtcPlugin::registerWith(host_.pluginRegistry().registrarForPlugin("WebRtcPlugin"));
        // Clears the static slot again, so that a later registration does not pick up this test's
        // extension.
        WebRtcPlugin::installExtension(nullptr);
    }

    // Turns the asynchronous reply into a return value. If none arrives, the wait records a
    // failure and the caller gets "not implemented" rather than an exception from an empty
    // optional.
    MethodResult call(const std::string& method, Value arguments = {}) {
        std::optional<MethodResult> result;
        channel_.invokeMethod(method, std::move(arguments), [&](MethodResult answer) { result = std::move(answer); });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        return result.value_or(MethodResult::notImplemented());
    }

    // The device id sits beside the mandatory map, not in it, and is wrapped in "exact".
    static Value displayMedia(Value mandatory) {
        return ValueMap{{"constraints", ValueMap{{"audio", false},
                                                 {"video", ValueMap{{"mandatory", std::move(mandatory)},
                                                                    {"deviceId", ValueMap{{"exact", "69733378"}}}}}}}};
    }

    // Declared before the channel, which takes its messenger from the host on construction;
    // members are destroyed in reverse order, so the host goes last.
    engine::EngineHost host_{engine::EngineProject{}};
    engine::MethodChannel channel_{WebRtcPlugin::kChannelName, host_.appMessenger()};
    std::shared_ptr<WebRtcPlugin> plugin_;
};

TEST_F(WebRtcPluginTest, WithoutAnExtensionCaptureFailsNoScreenIsListedAndOtherMethodsAreNotImplemented) {
    // The request is marked, so only the absence of an extension can explain the failure.
    registerPlugin(nullptr);
    const auto capture = call("getDisplayMedia", displayMedia(ValueMap{{"marked", true}}));
    ASSERT_TRUE(capture.isError());
    EXPECT_EQ(capture.errorReply()->code, "NotSupportedError");
    EXPECT_EQ(capture.errorReply()->details, Value());

    EXPECT_EQ(call("getDesktopSources", ValueMap{{"types", ValueList{"screen"}}}).value(),
              Value(ValueMap{{"sources", ValueList{}}}));
    EXPECT_TRUE(call("extended").isNotImplemented());
}

TEST_F(WebRtcPluginTest, AStreamTheExtensionMadeIsAnsweredHeldUntilDisposedAndThenStopped) {
    auto extension = std::make_shared<ScriptedExtension>();
    registerPlugin(extension);

    const auto answer = call("getDisplayMedia", displayMedia(ValueMap{{"marked", true}, {"frameRate", 24}}));
    ASSERT_TRUE(answer.isSuccess());
    const ValueMap track{{"id", "track-1"}, {"kind", "video"},      {"label", "track-1"}, {"enabled", true},
                         {"remote", true},  {"readyState", "live"}, {"settings", Value()}};
    EXPECT_EQ(
        answer.value(),
        Value(ValueMap{{"streamId", "stream-1"}, {"audioTracks", ValueList{}}, {"videoTracks", ValueList{track}}}));
    ASSERT_TRUE(extension->lastConstraints);
    EXPECT_EQ(extension->lastConstraints->mandatory.at("frameRate"), ConstraintValue(std::int64_t{24}));
    EXPECT_EQ(extension->lastConstraints->deviceId, "69733378");
    // Checked before the disposal, so that the lookups failing afterwards show that it removed
    // them.
    ASSERT_TRUE(plugin_->localTrack("track-1"));
    ASSERT_TRUE(plugin_->localStream("stream-1"));

    EXPECT_TRUE(call("streamDispose", ValueMap{{"streamId", "stream-1"}}).isSuccess());
    EXPECT_FALSE(plugin_->localTrack("track-1"));
    EXPECT_FALSE(plugin_->localStream("stream-1"));
    EXPECT_EQ(extension->tracksStopped, 1);
}

TEST_F(WebRtcPluginTest, TheExtensionTakesWhatItRecognisesAndItsErrorsCarryTheNativeCode) {
    auto extension = std::make_shared<ScriptedExtension>();
    registerPlugin(extension);

    EXPECT_EQ(call("extended", ValueMap{{"trackId", "x"}}).value(), Value(ValueMap{{"trackId", "x"}}));
    EXPECT_EQ(call("getDesktopSources", ValueMap{{"types", ValueList{"screen"}}}).value(),
              Value(ValueMap{{"sources", ValueList{ValueMap{{"id", "7"},
                                                            {"name", "Main Screen"},
                                                            {"thumbnailSize", ValueMap{{"width", 0}, {"height", 0}}},
                                                            {"type", "screen"}}}}}));
    // The entry 3 must not simply be dropped: the list would then equal {"screen"} and the
    // extension would answer with "Main Screen".
    EXPECT_EQ(call("getDesktopSources", ValueMap{{"types", ValueList{"screen", 3}}}).value(),
              Value(ValueMap{{"sources", ValueList{}}}))
        << "a listing the extension declines is the plugin's own";

    extension->failure = MediaDevicesError{"ScreenCaptureKitStartFailed", "No display is available", -1};
    const auto failed = call("getDisplayMedia", displayMedia(ValueMap{{"marked", true}}));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(*failed.errorReply(), (engine::MethodError{"ScreenCaptureKitStartFailed", "No display is available",
                                                         ValueMap{{"nativeCode", std::int64_t{-1}}}}));
    EXPECT_FALSE(plugin_->localStream("stream-1")) << "a failed request leaves nothing behind";

    // The scripted failure is still set, but the extension declines an unmarked request before
    // reading it, so the plugin's own error code is expected.
    const auto unmarked = call("getDisplayMedia", displayMedia(ValueMap{{"frameRate", 30}}));
    ASSERT_TRUE(unmarked.isError());
    EXPECT_EQ(unmarked.errorReply()->code, "NotSupportedError");
}

}  // namespace
}  // namespace lumaris::webrtc
