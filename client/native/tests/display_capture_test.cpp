/*
 * Drives display capture through its C functions against a platform with settable displays,
 * permissions and clock. A frame request gives a buffer with a positive length, a null buffer with
 * length 0 when there is nothing to deliver, or length -1 on failure. Frames become due by the
 * test clock, so the tests advance it by hand instead of sleeping. The capturer belongs to the
 * process and not to the fixture, which is why capture is stopped both before and after each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lumaris_native_capture.h"
#include "lumaris_native_core.h"
#include "support/log_capture.hpp"
#include "support/recording_platform.hpp"

namespace lumaris::native {
namespace {

using namespace std::chrono_literals;

// Frame buffers come from the library and have to go back through its own free function, not
// delete. unique_ptr skips the deleter for a null pointer, so failed requests need no special
// handling.
struct FreeBuffer {
    void operator()(uint8_t* buffer) const { lumaris_free_buffer(buffer); }
};
using CBuffer = std::unique_ptr<uint8_t, FreeBuffer>;

class DisplayCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumaris_stop_capture();  // the capturer slot is process-wide
        // The pixel size is twice the bounds in each direction, so a frame sized from the bounds
        // would be noticed.
        platform.displays->set_displays({{.id = 1, .bounds = {0, 0, 1440, 900}, .pixels = {2880, 1800}}}, 1);
    }
    // Runs before the platform member is destroyed, so no capturer is left running past it.
    void TearDown() override { lumaris_stop_capture(); }

    struct Frame {
        CBuffer bytes;
        // A value none of the tests expects, so a call that leaves the length unwritten shows up.
        int32_t length = -2;
    };
    static Frame get_frame() {
        Frame frame;
        frame.bytes.reset(lumaris_get_frame(&frame.length));
        return frame;
    }

    testing::RecordingPlatform platform;
};

// Accepted values run from 1 to 16384 for width and height and from 1 to 1000 for the frame rate.
TEST_F(DisplayCaptureTest, StartRefusesOutOfRangeArgumentsSilently) {
    testing::LogCapture log;
    for (const auto [width, height, fps] : {std::array<uint32_t, 3>{0, 100, 30},
                                            {100, 0, 30},
                                            {16385, 100, 30},
                                            {100, 16385, 30},
                                            {100, 100, 0},
                                            {100, 100, 1001},
                                            {100, 100, 5000}}) {
        EXPECT_EQ(lumaris_start_capture(width, height, fps), -1) << width << "x" << height << "@" << fps;
    }
    // Checked before the successful start below, because starting writes an info line.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(lumaris_start_capture(16384, 16384, 1000), 0);
}

TEST_F(DisplayCaptureTest, FramesAreWholeDisplayImagesAtMostOncePerFrameInterval) {
    testing::LogCapture log;
    ASSERT_EQ(lumaris_start_capture(1280, 720, 10), 0);
    EXPECT_TRUE(log.contains("INFO lumaris_native::capture: Core Graphics capture started: 2880x1800\n")) << log.text();

    auto first = get_frame();
    ASSERT_NE(first.bytes, nullptr);
    EXPECT_EQ(first.length, 2880 * 1800 * 4) << "the display's own size, not the requested one";
    const auto quick = get_frame();
    EXPECT_EQ(quick.bytes, nullptr);
    EXPECT_EQ(quick.length, 0) << "no frame due yet";
    // Ten frames a second means one every 100 ms. The request at 99 ms comes back empty and the
    // one at 100 ms succeeds, so asking early does not push the due time back.
    platform.clock->advance(99ms);
    EXPECT_EQ(get_frame().length, 0);
    platform.clock->advance(1ms);
    const auto second = get_frame();
    ASSERT_NE(second.bytes, nullptr);
    EXPECT_NE(std::memcmp(first.bytes.get(), second.bytes.get(), first.length), 0) << "the test picture moves";
}

TEST_F(DisplayCaptureTest, AThousandFramesASecondAreThrottledTo240) {
    ASSERT_EQ(lumaris_start_capture(100, 100, 1000), 0);
    ASSERT_GT(get_frame().length, 0);
    // 4 ms would be enough at 250 frames a second but not at 240, whose interval is 1000000000 /
    // 240 = 4166666 ns in whole numbers. The second step adds the remaining 166666 ns.
    platform.clock->advance(4ms);
    EXPECT_EQ(get_frame().length, 0);
    platform.clock->advance(std::chrono::nanoseconds(1'000'000'000 / 240) - 4ms);
    EXPECT_GT(get_frame().length, 0);
}

TEST_F(DisplayCaptureTest, WithoutScreenRecordingPermissionNothingStarts) {
    platform.permissions->set_screen_capture_granted(false);
    testing::LogCapture log;
    EXPECT_EQ(lumaris_start_capture(100, 100, 30), -1);
    EXPECT_TRUE(log.contains("ERROR lumaris_native::ffi: Failed to start capture: Screen capture permission denied\n"))
        << log.text();
    // A refused start leaves no capturer behind, so the request fails with -1 instead of reporting
    // 0 for "not due".
    EXPECT_EQ(get_frame().length, -1);
}

TEST_F(DisplayCaptureTest, FramesFailBeforeStartAndAfterStop) {
    testing::LogCapture log;
    int32_t untouched = 7;
    EXPECT_EQ(lumaris_get_frame(nullptr), nullptr);
    EXPECT_EQ(untouched, 7);
    const auto before = get_frame();
    EXPECT_EQ(before.bytes, nullptr);
    EXPECT_EQ(before.length, -1);
    EXPECT_TRUE(log.contains("ERROR lumaris_native::ffi: Failed to get frame: Capture not initialized\n"))
        << log.text();

    ASSERT_EQ(lumaris_start_capture(100, 100, 30), 0);
    lumaris_stop_capture();
    EXPECT_TRUE(log.contains("INFO lumaris_native::capture: Core Graphics capture stopped\n")) << log.text();
    EXPECT_EQ(get_frame().length, -1);
}

struct ImageCase {
    const char* name;
    std::optional<platform::DisplayImage> image;
    const char* error;  // null: a frame of `length` bytes
    int32_t length;
};

TEST_F(DisplayCaptureTest, DisplayImagesMustBeWholeAndThirtyTwoBitsAPixel) {
    // The image is 4 by 2 pixels, so a 32-bit row needs a stride of at least 16 bytes.
    const auto image = [](uint32_t bits, uint32_t stride, std::size_t bytes) {
        return platform::DisplayImage{4, 2, bits, stride, std::vector<uint8_t>(bytes, 0x11)};
    };
    // At stride 20 two rows need 40 bytes: 39 is refused as truncated, and 40 is delivered whole,
    // row padding included, not packed down to 32. The 16-bit entry has a long enough stride, so
    // its depth is what fails. An image of no pixels is not an error: it gives a null buffer and
    // length 0.
    const ImageCase cases[] = {
        {"no image", std::nullopt, "Failed to capture frame: Failed to capture display image", 0},
        {"16 bits", image(16, 16, 32),
         "Failed to capture frame: Unsupported Core Graphics pixel layout: 16 bits/pixel, stride 16", 0},
        {"short rows", image(32, 15, 30),
         "Failed to capture frame: Unsupported Core Graphics pixel layout: 32 bits/pixel, stride 15", 0},
        {"truncated", image(32, 20, 39),
         "Failed to capture frame: Truncated Core Graphics frame: expected at least 40 bytes, got 39", 0},
        {"padded rows", image(32, 20, 40), nullptr, 40},
        {"empty", platform::DisplayImage{0, 0, 32, 0, {}}, nullptr, 0},
    };
    // One start serves the whole table, so the capturer has to keep working after a failed frame.
    ASSERT_EQ(lumaris_start_capture(100, 100, 1000), 0);
    for (const auto& c : cases) {
        platform.displays->set_image(1, c.image);
        // Makes a frame due for each case; otherwise the throttle would answer 0 before the image
        // is looked at.
        platform.clock->advance(1s);
        testing::LogCapture log;
        const auto frame = get_frame();
        if (c.error != nullptr) {
            EXPECT_EQ(frame.length, -1) << c.name;
            EXPECT_TRUE(log.contains(std::string("Failed to get frame: ") + c.error + "\n")) << c.name << "\n"
                                                                                             << log.text();
        } else {
            EXPECT_EQ(frame.length, c.length) << c.name;
            EXPECT_EQ(frame.bytes == nullptr, c.length == 0) << c.name;
        }
    }
}

TEST_F(DisplayCaptureTest, ASecondStartReplacesTheFirst) {
    // At one frame a second with the clock standing still, the first capturer would have nothing
    // more to give, so the second frame shows that the replacement keeps its own schedule.
    ASSERT_EQ(lumaris_start_capture(100, 100, 1), 0);
    ASSERT_GT(get_frame().length, 0);
    ASSERT_EQ(lumaris_start_capture(100, 100, 1), 0);
    EXPECT_GT(get_frame().length, 0) << "the new capturer has delivered nothing yet";
}

}  // namespace
}  // namespace lumaris::native
