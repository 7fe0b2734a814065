/*
 * Compares the buffer's size, strides and plane offsets with those GStreamer computes for the same
 * dimensions, then checks which dimensions creation accepts.
 */
#include "i420_buffer.hpp"

#include <gst/video/video.h>
#include <gtest/gtest.h>

namespace lumaris::webrtc {
namespace {

// The buffer goes to GStreamer without a video meta, so its layout must be GStreamer's own.
TEST(I420Buffer, LaysPlanesOutAsGStreamerDoes) {
    // Odd sizes are where rounding shows: for 33x7 GStreamer pads the luma stride to 36 and the
    // rows to 8, so U starts at 288, and the chroma stride of 20 puts V at 368.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{640, 360}, {1, 1}, {1921, 1081}, {33, 7}}) {
        auto buffer = I420Buffer::create(width, height);
        ASSERT_TRUE(buffer);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height));
        EXPECT_EQ(buffer->size(), GST_VIDEO_INFO_SIZE(&info)) << width << "x" << height;
        const auto* base = buffer->plane(I420Buffer::Plane::Y).data();
        for (const auto plane : {I420Buffer::Plane::Y, I420Buffer::Plane::U, I420Buffer::Plane::V}) {
            // The enum values double as GStreamer's plane indexes, so Y, U and V must stay 0, 1
            // and 2.
            const int index = static_cast<int>(plane);
            EXPECT_EQ(buffer->stride(plane), GST_VIDEO_INFO_PLANE_STRIDE(&info, index)) << width << "x" << height;
            EXPECT_EQ(static_cast<std::size_t>(buffer->plane(plane).data() - base),
                      GST_VIDEO_INFO_PLANE_OFFSET(&info, index))
                << width << "x" << height;
        }
    }
}

TEST(I420Buffer, RefusesSizesOutsideTheLimits) {
    for (const auto& [width, height] :
         std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {-1, 5}, {I420Buffer::kMaxDimension + 1, 2}}) {
        EXPECT_FALSE(I420Buffer::create(width, height)) << width << "x" << height;
    }
    // The maximum itself is allowed; one more, in the list above, is not.
    EXPECT_TRUE(I420Buffer::create(I420Buffer::kMaxDimension, 2));
}

}  // namespace
}  // namespace lumaris::webrtc
