/*
 * Gives read access to a decoded picture inside a GStreamer sample. Mapping::map checks the caps,
 * takes a reference to the sample and maps its buffer; the frame's accessors read that mapping,
 * and its destructor unmaps before the reference goes. The accessors need a mapping, so map's null
 * result must not be built into a frame.
 */
#include "video_frame.hpp"

#include "video_frame_mapping.hpp"

namespace lumaris::webrtc {

std::unique_ptr<VideoFrame::Mapping> VideoFrame::Mapping::map(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps)) return nullptr;
    auto mapping = std::unique_ptr<Mapping>(new Mapping{gst::SampleRef(gst_sample_ref(sample)), {}});
    if (!gst_video_frame_map(&mapping->frame, &info, buffer, GST_MAP_READ)) {
        // An empty sample tells the destructor that there is no mapped frame to unmap.
        mapping->sample.reset();
        return nullptr;
    }
    return mapping;
}

VideoFrame::Mapping::~Mapping() {
    if (sample) gst_video_frame_unmap(&frame);
}

VideoFrame::VideoFrame(std::unique_ptr<Mapping> mapping) : mapping_(std::move(mapping)) {}
VideoFrame::~VideoFrame() = default;

int VideoFrame::width() const {
    return GST_VIDEO_FRAME_WIDTH(&mapping_->frame);
}
int VideoFrame::height() const {
    return GST_VIDEO_FRAME_HEIGHT(&mapping_->frame);
}

std::span<const std::byte> VideoFrame::plane(int index) const {
    const GstVideoFrame& frame = mapping_->frame;
    if (index < 0 || index >= static_cast<int>(GST_VIDEO_FRAME_N_PLANES(&frame))) return {};
    const auto* data = static_cast<const std::byte*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, index));
    const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, index);
    // The length includes row padding: a stride of 1984 and 1080 rows give 2142720 bytes.
    return {data, static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, index)) * rows};
}

int VideoFrame::stride(int index) const {
    const GstVideoFrame& frame = mapping_->frame;
    if (index < 0 || index >= static_cast<int>(GST_VIDEO_FRAME_N_PLANES(&frame))) return 0;
    return GST_VIDEO_FRAME_PLANE_STRIDE(&frame, index);
}

std::chrono::nanoseconds VideoFrame::timestamp() const {
    const GstClockTime pts = GST_BUFFER_PTS(mapping_->frame.buffer);
    // A buffer without a timestamp reads as 0; the invalid marker, all bits set, would otherwise
    // turn into -1.
    return std::chrono::nanoseconds(GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<std::int64_t>(pts) : 0);
}

}  // namespace lumaris::webrtc
