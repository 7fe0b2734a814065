#include "media_stream_track.hpp"

#include "audio_track_source.hpp"

#include <algorithm>
#include <utility>

namespace lumaris::webrtc {
namespace {

template <typename Sink>
void addUnique(std::vector<Sink*>& sinks, Sink* sink) {
    if (sink != nullptr && std::ranges::find(sinks, sink) == sinks.end()) sinks.push_back(sink);
}

}  // namespace

std::shared_ptr<MediaStreamTrack> MediaStreamTrack::createVideoTrack(std::string id,
                                                                     std::shared_ptr<VideoTrackSource> source) {
    if (!source) return nullptr;
    return std::shared_ptr<MediaStreamTrack>(
        new MediaStreamTrack(std::move(id), MediaKind::Video, std::move(source), nullptr));
}

std::shared_ptr<MediaStreamTrack> MediaStreamTrack::createAudioTrack(std::string id,
                                                                     std::shared_ptr<AudioTrackSource> source) {
    if (!source) return nullptr;
    return std::shared_ptr<MediaStreamTrack>(
        new MediaStreamTrack(std::move(id), MediaKind::Audio, nullptr, std::move(source)));
}

MediaStreamTrack::MediaStreamTrack(std::string id, MediaKind kind, std::shared_ptr<VideoTrackSource> videoSource,
                                   std::shared_ptr<AudioTrackSource> audioSource)
    : id_(std::move(id)), kind_(kind), videoSource_(std::move(videoSource)), audioSource_(std::move(audioSource)) {}

MediaStreamTrack::~MediaStreamTrack() {
    stop();
}

void MediaStreamTrack::setEnabled(bool enabled) {
    if (enabled_.exchange(enabled) != enabled) enabledChanged(enabled);
}

void MediaStreamTrack::stop() {
    if (ended_.exchange(true)) return;
    if (auto handler = std::exchange(stopHandler_, nullptr)) handler();
}

void MediaStreamTrack::setStopHandler(std::function<void()> handler) {
    if (ended_.load()) {
        if (handler) handler();
        return;
    }
    stopHandler_ = std::move(handler);
}

std::optional<TrackSettings> MediaStreamTrack::settings() const {
    return videoSource_ ? videoSource_->settings() : std::nullopt;
}

void MediaStreamTrack::addSink(VideoSink* sink) {
    std::lock_guard lock(sinksMutex_);
    addUnique(videoSinks_, sink);
}

void MediaStreamTrack::removeSink(VideoSink* sink) {
    std::lock_guard lock(sinksMutex_);
    std::erase(videoSinks_, sink);
}

void MediaStreamTrack::addSink(AudioSink* sink) {
    std::lock_guard lock(sinksMutex_);
    addUnique(audioSinks_, sink);
}

void MediaStreamTrack::removeSink(AudioSink* sink) {
    std::lock_guard lock(sinksMutex_);
    std::erase(audioSinks_, sink);
}

void MediaStreamTrack::deliver(const std::shared_ptr<const VideoFrame>& frame) {
    std::lock_guard lock(sinksMutex_);
    for (VideoSink* sink : videoSinks_) sink->onFrame(frame);
}

void MediaStreamTrack::deliver(std::span<const std::int16_t> interleaved, int channels, int sampleRate) {
    std::lock_guard lock(sinksMutex_);
    for (AudioSink* sink : audioSinks_) sink->onSamples(interleaved, channels, sampleRate);
}

}  // namespace lumaris::webrtc
