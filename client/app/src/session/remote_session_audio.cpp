/*
 * Switches the remote audio tracks on and off and can restart them by a short pause. audio_ keeps
 * the wanted state and remoteStream_ the tracks; a refresh disables the tracks at once and leaves
 * a timer to enable them again, provided that the stream and the wanted state still allow it.
 */
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// The switch of the host's WebRTC audio, applied to the remote stream's audio tracks.
namespace lumaris::app {

void RemoteSessionNotifier::setRemoteAudioEnabled(bool enabled) {
    const bool applied = applyRemoteAudioMutationIfAllowed(
        enabled, sessionWorkBlocked(),
        [this](bool value) {
            // Without a stream there is no track to switch; the wanted value is the other
            // callback's concern.
            if (!remoteStream_) return;
            for (const auto& track : remoteStream_->audioTracks()) track->setEnabled(value);
        },
        [this](bool value) { audio_.setEnabled(value); });
    if (applied) {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("WebRTC remote audio ") + (enabled ? QStringLiteral("enabled") : QStringLiteral("muted"));
    }
}

void RemoteSessionNotifier::refreshAudioOutput() {
    if (sessionWorkBlocked() || !remoteStream_ || !audio_.enabled()) return;
    const std::shared_ptr<webrtc::MediaStream> stream = remoteStream_;
    std::vector<std::weak_ptr<webrtc::MediaStreamTrack>> paused;
    for (const auto& track : stream->audioTracks()) {
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Refreshing audio track: %1, enabled=%2")
                   .arg(QString::fromStdString(track->id()),
                        track->enabled() ? QStringLiteral("true") : QStringLiteral("false"));
        track->setEnabled(false);
        // Held weakly, so the waiting timer does not keep a track alive after its stream has let
        // go of it.
        paused.push_back(track);
    }
    audioRefreshTimer_ = clock_.startTimer(kAudioRefreshPause, [this, weakStream = std::weak_ptr(stream), paused] {
        const auto sameStream = weakStream.lock();
        // Audio muted during the pause stays muted, and a replaced stream is left alone.
        if (!sameStream || sessionWorkBlocked() || !audio_.enabled() || remoteStream_ != sameStream) return;
        for (const auto& weakTrack : paused) {
            const auto track = weakTrack.lock();
            // Skips a track that was removed from the stream, or replaced under the same id,
            // during the pause.
            if (!track || sameStream->trackById(track->id()) != track) continue;
            track->setEnabled(true);
            qCInfo(remoteSessionLog).noquote()
                << QStringLiteral("Audio track re-enabled: ") + QString::fromStdString(track->id());
        }
    });
}

}  // namespace lumaris::app
