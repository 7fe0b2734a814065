/*
 * Checks the validation of encoded video frames and the wording of backend errors. Validation
 * takes a frame and gives back either the same frame or an error, whose text is compared in full.
 * The second test builds errors directly, without a frame.
 */
#include "gamestream_backend_records.hpp"

#include <gtest/gtest.h>

namespace lumaris::service {
namespace {

// Only the fields that validation is tested on vary; the three data bytes let the test follow the
// buffer's identity.
GameStreamVideoFrame frame(std::uint32_t width, std::uint32_t height, bool keyframe,
                           std::optional<std::uint64_t> epoch) {
    return {.data = SharedBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3}),
            .recovery_epoch = epoch,
            .width = width,
            .height = height,
            .is_keyframe = keyframe};
}

TEST(GameStreamVideoFrame, ValidationAdmitsOnlyPlausibleFramesAndEpochsOnKeyframes) {
    struct Case {
        GameStreamVideoFrame frame;
        const char* error;  // nullptr: admitted
    };
    // The cases sit on the edges: 7680x4320 and 1x1 are admitted, while one more in either
    // direction or a zero is refused. An epoch is admitted on a keyframe and refused on another
    // frame, even when the size is fine.
    const Case cases[] = {
        {frame(7680, 4320, false, std::nullopt), nullptr},
        {frame(1, 1, true, 9), nullptr},
        {frame(7681, 1080, false, std::nullopt), "invalid encoded video frame dimensions: 7681x1080"},
        {frame(1920, 0, true, std::nullopt), "invalid encoded video frame dimensions: 1920x0"},
        {frame(1920, 4321, true, 3), "invalid encoded video frame dimensions: 1920x4321"},
        {frame(1920, 1080, false, 3), "invalid recovery epoch 3: epoch acknowledgements require a keyframe"},
    };
    for (const auto& c : cases) {
        // The table is const, so the frame is copied into the call and the original stays
        // available for the pointer comparison below.
        auto validated = GameStreamVideoFrame::validate(c.frame);
        if (c.error) {
            ASSERT_FALSE(validated) << c.error;
            EXPECT_EQ(validated.error().message(), c.error);
        } else {
            ASSERT_TRUE(validated) << validated.error().message();
            EXPECT_EQ(validated->data.span().data(), c.frame.data.span().data()) << "the bytes are shared, not copied";
        }
    }
}

// The platform and reason are inserted as passed in: "linux" stays in lower case. A demand of 241
// frames per second is reported with its size and bitrate, so the reader sees the whole refused
// request.
TEST(GameStreamBackendError, TextsNameTheirDetails) {
    const std::pair<GameStreamBackendError, const char*> cases[] = {
        {GameStreamBackendError::unavailable("linux", "no display"),
         "GameStream backend is unavailable on linux: no display"},
        {GameStreamBackendError::unsupported_codec(GsVideoCodec::AV1), "GameStream codec is not supported: AV1"},
        {GameStreamBackendError::invalid_capture_demand(1920, 1080, 241, 8000),
         "invalid capture demand: 1920x1080@241, bitrate=8000 kbps"},
        {GameStreamBackendError::permission_not_granted("input injection"),
         "required input injection permission is not granted"},
        {GameStreamBackendError::capture_failed("capture is already stopped"),
         "capture failed: capture is already stopped"},
        {GameStreamBackendError::input_injection_failed("reset all input: unsupported operation"),
         "input injection failed: reset all input: unsupported operation"},
        {GameStreamBackendError::display_operation_failed("macOS physical display mode control is disabled"),
         "display operation failed: macOS physical display mode control is disabled"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace lumaris::service
