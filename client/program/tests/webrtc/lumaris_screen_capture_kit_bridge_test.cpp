/*
 * Drives the screen capture bridge as its callers do, by listing desktop sources and asking for
 * display media, against the scripted capture world. The bridge returns no value for requests it
 * leaves to others and a future for those it takes. That future needs both the scripted queues and
 * Qt's event loop to move, so the fixture's answer() pumps the two in turn. Frames come only when
 * a test emits them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "capture_test_support.hpp"
#include "lumaris_screen_capture_kit_bridge.hpp"

namespace lumaris::program {
namespace {

using namespace std::chrono_literals;
using platform::CaptureStep;
using webrtc::DisplayMediaConstraints;

class ScreenCaptureKitBridgeTest : public testing::CaptureWorldTest {
protected:
    // The desktop names display 9 and gives display 11 an empty name.
    std::shared_ptr<LumarisScreenCaptureKitBridge> bridge() {
        // The environment is handed over as a function that reads the fixture's world, so a bridge
        // must not be used after its test ends.
        return std::make_shared<LumarisScreenCaptureKitBridge>(
            [this] { return world_.environment(); },
            [](const platform::Rect& bounds) -> std::optional<std::string> {
                // Displays are told apart by their left edge: 320 is display 9 and 480 is display
                // 11. Any other gets no name at all, which is a different case from an empty one.
                if (bounds.x == 320) return "Side Panel";
                if (bounds.x == 480) return "";
                return std::nullopt;
            });
    }

    // Lets the capture queues and then the main thread run until the answer is there.
    template <typename T>
    T answer(QFuture<T> future) {
        // Bounded, so an answer that never comes fails the test instead of hanging it.
        for (int round = 0; round < 50 && !future.isFinished(); ++round) {
            world_.settle();
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(future.isFinished());
        // result() on an unfinished future would block for good, since nothing else runs the
        // queues. An empty T is returned instead, and the caller's own assertion then stops the
        // test.
        return future.isFinished() ? future.result() : T{};
    }
};

DisplayMediaConstraints marked(std::map<std::string, webrtc::ConstraintValue, std::less<>> extra = {},
                               std::optional<std::string> display = std::nullopt) {
    // Overwrites a marker already present in `extra`, so the request is always a marked one.
    extra.insert_or_assign("lumarisUseScreenCaptureKit", true);
    return {.mandatory = std::move(extra), .deviceId = std::move(display)};
}

TEST_F(ScreenCaptureKitBridgeTest, ScreensAloneAreListedMainFirstUnderTheDesktopsNameOrTheirNumber) {
    // The main display, 11, stands last in the list and has an empty desktop name, so the expected
    // order and its name cannot come from simply copying the input. Display 7 has no bounds set,
    // gets no desktop name and falls back to its number.
    world_.displays->set_displays(
        {{.id = 7}, {.id = 9, .bounds = {320, 0, 160, 90}}, {.id = 11, .bounds = {480, 0, 100, 50}}}, 11);
    const auto extension = bridge();
    for (const std::vector<std::string>& types : {std::vector<std::string>{}, {"screen", "window"}, {"window"}}) {
        EXPECT_FALSE(extension->getDesktopSources(types)) << "left to the plugin: " << types.size() << " types";
    }

    const auto listing = extension->getDesktopSources({"screen"});
    ASSERT_TRUE(listing);
    const auto sources = answer(*listing);
    ASSERT_TRUE(sources);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& source : *sources) {
        EXPECT_EQ(source.type, "screen");
        listed.emplace_back(source.id, source.name);
    }
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"11", "Main Screen"}, {"7", "Screen 7"}, {"9", "Side Panel"}}));
}

TEST_F(ScreenCaptureKitBridgeTest, OnlyMarkedRequestsAreCapturedWithThirtyFramesAndTheCursorUnlessTheyAskOtherwise) {
    const auto extension = bridge();
    // A missing marker and a marker set to false are both declined.
    EXPECT_FALSE(extension->getDisplayMedia({}));
    EXPECT_FALSE(extension->getDisplayMedia({.mandatory = {{"lumarisUseScreenCaptureKit", false}}}));

    struct Case {
        const char* name;
        DisplayMediaConstraints constraints;
        std::uint32_t display;
        int frameRate;
        bool showsCursor;
        std::pair<int, int> size;
    };
    const std::vector<Case> cases = {
        {"defaults", marked(), 7, 30, true, {640, 360}},
        {"display, rate and no cursor",
         marked({{"frameRate", std::int64_t{12}}, {"lumarisShowsCursor", false}}, "9"),
         9,
         12,
         false,
         {160, 90}},
    };
    for (const auto& [name, constraints, display, frameRate, showsCursor, size] : cases) {
        SCOPED_TRACE(name);
        const auto request = extension->getDisplayMedia(constraints);
        ASSERT_TRUE(request);
        // The stream is created by queued work, so it can be looked up only after this.
        world_.settle();
        const auto stream = world_.latestStream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->filter().display_id, display);
        // Integer division: 30 fps gives 33,333,333 ns and 12 fps gives 83,333,333 ns.
        EXPECT_EQ(stream->configuration().minimum_frame_interval, std::chrono::nanoseconds(1s) / frameRate);
        EXPECT_EQ(stream->configuration().shows_cursor, showsCursor);
        // Sent before the answer is awaited, because this world is not paced and no frame would
        // arrive by itself.
        world_.emitFrame();

        const auto shared = answer(*request);
        ASSERT_TRUE(shared);
        ASSERT_EQ((*shared)->tracks().size(), 1u);
        const auto track = (*shared)->tracks().front();
        const auto settings = track->settings();
        ASSERT_TRUE(settings);
        // The size is in pixels: display 7 reports 640 x 360, not the 320 x 180 of its bounds.
        EXPECT_EQ(std::tuple(settings->width, settings->height, settings->frameRate),
                  std::tuple(size.first, size.second, frameRate));
        // Stopping the only track must end the capture itself. Both cases share one bridge, so the
        // second then starts with no stream running.
        track->stop();
        world_.settle();
        EXPECT_FALSE(stream->running());
    }
}

TEST_F(ScreenCaptureKitBridgeTest, AFailedStartIsAnsweredWithTheCaptureErrorAndItsCode) {
    // The fault strikes while the shareable content is fetched, before a stream is made, which is
    // why no stream exists at the end.
    world_.capture->inject(CaptureStep::ShareableContent,
                           platform::CaptureFault::fail({platform::kStreamErrorDomain, -3801, "The user declined"}));
    // The test keeps no reference to this bridge, so the answer must arrive without one.
    const auto request = bridge()->getDisplayMedia(marked());
    ASSERT_TRUE(request);
    const auto refused = answer(*request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "ScreenCaptureKitStartFailed");
    EXPECT_EQ(refused.error().message, "The user declined");
    EXPECT_EQ(refused.error().nativeCode, -3801);
    EXPECT_FALSE(world_.latestStream());
}

}  // namespace
}  // namespace lumaris::program
