/*
 * Holds a track's identity, its enabled and ended flags and the sinks that receive its media.
 * Ending is one-way: the first stop sets ended_ and runs the handler, if one is set. Sinks are raw
 * pointers guarded by sinksMutex_, which deliver holds while it calls them; removing a sink
 * therefore waits for a delivery in progress, and a sink must not add or remove sinks from inside
 * its callback.
 */
#include "media_stream_track.hpp"

#include "audio_track_source.hpp"

#include <algorithm>
#include <utility>

namespace lumaris::webrtc {
namespace {

// Adds a sink once, or removes it; after the lock is released it is not called any more.
template <typename Sink>
void editSinks(std::mutex& mutex, std::vector<Sink*>& sinks, Sink* sink, bool add) {
    std::lock_guard lock(mutex);
    // Erasing first means that adding a sink again moves it to the end instead of listing it
    // twice.
    std::erase(sinks, sink);
    if (add && sink != nullptr) sinks.push_back(sink);
}

}  // namespace

std::shared_ptr<MediaStreamTrack> MediaStreamTrack::createVideoTrack(std::string id,
                                                                     std::shared_ptr<VideoTrackSource> source) {
    if (!source) return nullptr;
    // The constructor is protected, so std::make_shared could not call it.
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
    // exchange returns the previous value, so the hook runs only when the flag really changes.
    if (enabled_.exchange(enabled) != enabled) enabledChanged(enabled);
}

void MediaStreamTrack::stop() {
    if (ended_.exchange(true)) return;
    // Moved out before the call, so whatever the handler captured is released after it runs, even
    // if the track lives on.
    if (auto handler = std::exchange(stopHandler_, nullptr)) handler();
}

void MediaStreamTrack::setStopHandler(std::function<void()> handler) {
    // stop will not run a handler again once the track has ended, so a late one runs right away.
    if (ended_.load()) {
        if (handler) handler();
        return;
    }
    stopHandler_ = std::move(handler);
}

std::optional<TrackSettings> MediaStreamTrack::settings() const {
    // Tracks without a video source, such as local audio tracks, report nothing.
    return videoSource_ ? videoSource_->settings() : std::nullopt;
}

void MediaStreamTrack::addSink(VideoSink* sink) {
    editSinks(sinksMutex_, videoSinks_, sink, true);
}
void MediaStreamTrack::removeSink(VideoSink* sink) {
    editSinks(sinksMutex_, videoSinks_, sink, false);
}
void MediaStreamTrack::addSink(AudioSink* sink) {
    editSinks(sinksMutex_, audioSinks_, sink, true);
}
void MediaStreamTrack::removeSink(AudioSink* sink) {
    editSinks(sinksMutex_, audioSinks_, sink, false);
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
