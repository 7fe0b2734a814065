#pragma once

// A GStreamer video encoder element around one of the engine's VideoEncoders: it turns I420
// into H.264 byte-stream access units, starts the encoder with the negotiated size at every
// caps change, asks it for a key frame when downstream forces one and releases it when the
// element stops. Internal.

#include "gst_ref.hpp"
#include "video_encoder.hpp"

#include <memory>

namespace lumaris::webrtc {

// Nothing when there is no encoder.
gst::Ref<GstElement> makeEncoderElement(std::unique_ptr<VideoEncoder> encoder, int bitrateKbps);

// Any thread; the encoder takes the rate with its next frame.
void setEncoderElementBitrate(GstElement* element, int bitrateKbps);

}  // namespace lumaris::webrtc
