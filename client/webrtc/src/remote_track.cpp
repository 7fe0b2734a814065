/*
 * Counts decoded frames over a sliding one-second window and turns the counters into track
 * settings, and keeps the volume element's mute in step with whether the track is enabled.
 */
#include "remote_track.hpp"

#include <cmath>

namespace lumaris::webrtc {

void ReceiveCounters::frameDecoded(Clock::time_point now) {
    ++framesDecoded_;
    std::lock_guard lock(mutex_);
    recentFrames_.push_back(now);
    // Trimming on each frame bounds the deque to one second of frames even if nobody asks for the
    // rate.
    forgetBefore(now - std::chrono::seconds(1));
}

double ReceiveCounters::framesPerSecond(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forgetBefore(now - std::chrono::seconds(1));
    return static_cast<double>(recentFrames_.size());
}

// Times are in arrival order, so only the front needs checking. A frame exactly one second old is
// dropped.
void ReceiveCounters::forgetBefore(Clock::time_point limit) {
    while (!recentFrames_.empty() && recentFrames_.front() <= limit) recentFrames_.pop_front();
}

std::optional<TrackSettings> RemoteTrack::settings() const {
    // No settings until a positive size has been recorded.
    if (kind() != MediaKind::Video || counters_.width() <= 0 || counters_.height() <= 0) return std::nullopt;
    const double fps = counters_.framesPerSecond(ReceiveCounters::Clock::now());
    return TrackSettings{counters_.width(), counters_.height(), static_cast<int>(std::lround(fps))};
}

void RemoteTrack::setMuteControl(gst::Ref<GstElement> volume) {
    // Held across storing and setting, so that enabledChanged() cannot interleave with the initial
    // mute.
    std::lock_guard lock(muteMutex_);
    volume_ = std::move(volume);
    g_object_set(volume_.get(), "mute", !enabled(), nullptr);
}

void RemoteTrack::enabledChanged(bool enabled) {
    std::lock_guard lock(muteMutex_);
    if (volume_) g_object_set(volume_.get(), "mute", !enabled, nullptr);
}

}  // namespace lumaris::webrtc
