/*
 * Wraps captured I420 pictures in GStreamer buffers and hands them to the source's consumers.
 * pushFrame moves the pixels into a buffer that owns them, then, under one mutex, records the
 * settings, renews the caps after a change of size and pushes. Concurrent calls are thus delivered
 * one at a time, each with its matching caps.
 */
#include "video_track_source.hpp"

#include "gst_ref.hpp"
#include "gst_runtime.hpp"
#include "track_source_consumers.hpp"

#include <gst/video/video.h>

namespace lumaris::webrtc {

struct VideoTrackSource::CapsCache {
    gst::CapsRef caps;
    int width = 0;
    int height = 0;
};

// A frame rate of zero or less becomes 30, so the caps get a positive fraction.
VideoTrackSource::VideoTrackSource(int frameRate)
    : frameRate_(frameRate > 0 ? frameRate : 30),
      consumers_(std::make_unique<TrackSourceConsumers>()),
      caps_(std::make_unique<CapsCache>()) {
    ensureGstreamer();
}

VideoTrackSource::~VideoTrackSource() = default;

void VideoTrackSource::pushFrame(I420Buffer frame) {
    const int width = frame.width();
    const int height = frame.height();
    // On the heap because the buffer outlives this call; its callback deletes the vector with the
    // last reference.
    auto* storage = new std::vector<std::byte>(std::move(frame).release());
    gst::BufferRef buffer(
        gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, storage->data(), storage->size(), 0, storage->size(),
                                    storage, [](gpointer data) { delete static_cast<std::vector<std::byte>*>(data); }));

    std::lock_guard lock(mutex_);
    settings_ = TrackSettings{width, height, frameRate_};
    if (!caps_->caps || caps_->width != width || caps_->height != height) {
        caps_->caps.reset(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                              width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                                              frameRate_, 1, nullptr));
        caps_->width = width;
        caps_->height = height;
    }
    consumers_->push(buffer.get(), caps_->caps.get());
}

std::optional<TrackSettings> VideoTrackSource::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

}  // namespace lumaris::webrtc
