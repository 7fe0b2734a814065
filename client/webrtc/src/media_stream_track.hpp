#pragma once

#include "media_kind.hpp"
#include "video_frame.hpp"
#include "video_track_source.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::webrtc {

class AudioTrackSource;

enum class TrackState { Live, Ended };

// A local track (fed by a source) or a remote one (received from a peer). Identity,
// enabling and stopping belong to the owner's thread; the flags are read by GStreamer's
// threads, so they are atomic.
class MediaStreamTrack {
public:
    static std::shared_ptr<MediaStreamTrack> createVideoTrack(std::string id, std::shared_ptr<VideoTrackSource> source);
    static std::shared_ptr<MediaStreamTrack> createAudioTrack(std::string id, std::shared_ptr<AudioTrackSource> source);

    virtual ~MediaStreamTrack();
    MediaStreamTrack(const MediaStreamTrack&) = delete;
    MediaStreamTrack& operator=(const MediaStreamTrack&) = delete;

    const std::string& id() const { return id_; }
    MediaKind kind() const { return kind_; }
    virtual bool isRemote() const { return false; }

    // A disabled local video track sends no frames and a disabled audio track sends
    // silence; a disabled remote track delivers no frames and plays muted.
    bool enabled() const { return enabled_.load(); }
    void setEnabled(bool enabled);

    TrackState readyState() const { return ended_.load() ? TrackState::Ended : TrackState::Live; }
    // Ends the track for good and runs its stop handler once (also run when a live track is destroyed).
    void stop();
    void setStopHandler(std::function<void()> handler);

    // Size and frame rate of a video track's latest frame; nothing before the first one.
    virtual std::optional<TrackSettings> settings() const;

    // Remote tracks deliver their decoded media to the sinks added here, on a streaming
    // thread; once removeSink returns, the sink is not called again.
    void addSink(VideoSink* sink);
    void removeSink(VideoSink* sink);
    void addSink(AudioSink* sink);
    void removeSink(AudioSink* sink);

    const std::shared_ptr<VideoTrackSource>& videoSource() const { return videoSource_; }
    const std::shared_ptr<AudioTrackSource>& audioSource() const { return audioSource_; }

protected:
    MediaStreamTrack(std::string id, MediaKind kind, std::shared_ptr<VideoTrackSource> videoSource,
                     std::shared_ptr<AudioTrackSource> audioSource);

    virtual void enabledChanged(bool /*enabled*/) {}
    void deliver(const std::shared_ptr<const VideoFrame>& frame);
    void deliver(std::span<const std::int16_t> interleaved, int channels, int sampleRate);

private:
    const std::string id_;
    const MediaKind kind_;
    const std::shared_ptr<VideoTrackSource> videoSource_;
    const std::shared_ptr<AudioTrackSource> audioSource_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> ended_{false};
    std::function<void()> stopHandler_;

    std::mutex sinksMutex_;
    std::vector<VideoSink*> videoSinks_;
    std::vector<AudioSink*> audioSinks_;
};

}  // namespace lumaris::webrtc
