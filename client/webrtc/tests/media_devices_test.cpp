/*
 * Checks how capture requests and source listings are shared between MediaDevices and an optional
 * handler. The handler answers with a future for what it takes and with nullopt for what it
 * leaves, and MediaDevices then gives its own answer: a failed capture or an empty list. Results
 * are unwrapped in two steps, first that the wait finished and then that the operation succeeded.
 */
#include "media_devices.hpp"
#include "event_wait.hpp"
#include "ready_future.hpp"

#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

using testing::await;

// Takes display-media requests marked the way the program marks its own, and screen-only
// source listings; declines everything else.
class MarkedRequestHandler : public DisplayMediaHandler {
public:
    std::optional<QFuture<DisplayMediaResult>> getDisplayMedia(const DisplayMediaConstraints& constraints) override {
        const auto marked = constraints.mandatory.find("lumarisUseScreenCaptureKit");
        // The key alone is not enough: a request that carries it with false is declined like one
        // without it.
        if (marked == constraints.mandatory.end() || marked->second != ConstraintValue(true)) return std::nullopt;
        // Recorded only after the mark is checked, so a declined request leaves the previous
        // device in place.
        lastDevice = constraints.deviceId;
        auto stream = std::make_shared<MediaStream>("capture");
        stream->addTrack(MediaStreamTrack::createVideoTrack("screen", std::make_shared<VideoTrackSource>(30)));
        return readyFuture<DisplayMediaResult>(stream);
    }

    std::optional<QFuture<DesktopSourcesResult>> getDesktopSources(const std::vector<std::string>& types) override {
        // The empty list needs its own check, since any_of over no elements is false and would let
        // it through as screen-only.
        if (types.empty() || std::ranges::any_of(types, [](const auto& type) { return type != "screen"; })) {
            return std::nullopt;
        }
        return readyFuture<DesktopSourcesResult>(std::vector<DesktopSource>{{"69733378", "Main Screen", "screen"}});
    }

    std::optional<std::string> lastDevice;
};

TEST(MediaDevices, WithoutAHandlerCaptureFailsAndNoSourceIsListed) {
    MediaDevices devices;
    const auto capture = await(devices.getDisplayMedia({}));
    ASSERT_TRUE(capture);
    ASSERT_FALSE(*capture);
    EXPECT_EQ(capture->error().code, "NotSupportedError");
    const auto sources = await(devices.getDesktopSources({"screen"}));
    ASSERT_TRUE(sources && *sources);
    EXPECT_TRUE((*sources)->empty());
}

TEST(MediaDevices, TheHandlerTakesWhatItRecognisesAndTheRestFallsThrough) {
    MediaDevices devices;
    auto handler = std::make_shared<MarkedRequestHandler>();
    devices.setDisplayMediaHandler(handler);

    DisplayMediaConstraints marked;
    marked.mandatory = {{"frameRate", std::int64_t{30}}, {"lumarisUseScreenCaptureKit", true}};
    marked.deviceId = "69733378";
    const auto captured = await(devices.getDisplayMedia(marked));
    ASSERT_TRUE(captured && *captured);
    EXPECT_EQ((**captured)->videoTracks().size(), 1u);
    EXPECT_EQ(handler->lastDevice, "69733378");

    // A copy that differs in the flag alone, so the changed outcome can only come from the mark.
    DisplayMediaConstraints unmarked = marked;
    unmarked.mandatory["lumarisUseScreenCaptureKit"] = false;
    const auto ownPath = await(devices.getDisplayMedia(unmarked));
    ASSERT_TRUE(ownPath);
    EXPECT_FALSE(*ownPath);

    const auto screens = await(devices.getDesktopSources({"screen"}));
    ASSERT_TRUE(screens && *screens);
    ASSERT_EQ((*screens)->size(), 1u);
    EXPECT_EQ((*screens)->front().name, "Main Screen");
    // One window among the types declines the whole listing, screens included. The caller sees a
    // successful empty list here, whereas a declined capture is an error.
    for (const auto& types : std::vector<std::vector<std::string>>{{"screen", "window"}, {}}) {
        const auto declined = await(devices.getDesktopSources(types));
        ASSERT_TRUE(declined && *declined);
        EXPECT_TRUE((*declined)->empty());
    }
}

}  // namespace
}  // namespace lumaris::webrtc
