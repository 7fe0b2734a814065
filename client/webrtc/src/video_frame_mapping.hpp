#pragma once

// How a VideoFrame holds its GStreamer buffer. Internal.

#include "gst_ref.hpp"
#include "video_frame.hpp"

#include <gst/video/video.h>

namespace lumaris::webrtc {

struct VideoFrame::Mapping {
    // Maps the sample's buffer for reading; nothing when the sample is not raw video.
    static std::unique_ptr<Mapping> map(GstSample* sample);
    ~Mapping();

    gst::SampleRef sample;
    GstVideoFrame frame;
};

}  // namespace lumaris::webrtc
