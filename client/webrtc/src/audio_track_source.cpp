/*
 * Packs pushed 16-bit samples into GStreamer buffers and passes each, with caps built once in the
 * constructor, to the source's consumers.
 */
#include "audio_track_source.hpp"

#include "gst_ref.hpp"
#include "gst_runtime.hpp"
#include "track_source_consumers.hpp"

#include <gst/audio/audio.h>

namespace lumaris::webrtc {

struct AudioTrackSource::CapsCache {
    gst::CapsRef caps;
};

AudioTrackSource::AudioTrackSource()
    : consumers_(std::make_unique<TrackSourceConsumers>()), caps_(std::make_unique<CapsCache>()) {
    // Comes before the caps are made, because GStreamer has to be initialised first.
    ensureGstreamer();
    caps_->caps.reset(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, GST_AUDIO_NE(S16), "layout",
                                          G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, kSampleRate, "channels",
                                          G_TYPE_INT, kChannels, nullptr));
}

AudioTrackSource::~AudioTrackSource() = default;

void AudioTrackSource::pushSamples(std::span<const std::int16_t> interleaved) {
    // With 2 channels, 7 samples are cut to 6, and a lone sample to 0, which pushes nothing.
    const std::size_t samples = interleaved.size() - interleaved.size() % kChannels;
    if (samples == 0) return;
    const std::size_t bytes = samples * sizeof(std::int16_t);
    gst::BufferRef buffer(gst_buffer_new_allocate(nullptr, bytes, nullptr));
    // Copies the samples, so the caller may reuse its span afterwards.
    gst_buffer_fill(buffer.get(), 0, interleaved.data(), bytes);
    consumers_->push(buffer.get(), caps_->caps.get());
}

}  // namespace lumaris::webrtc
