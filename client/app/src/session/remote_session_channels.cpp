#include "session/host_opened_channels.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/webrtc_state_text.hpp"

// The data channels the host creates on the main connection, and what arrives on them.
namespace lumaris::app {

void RemoteSessionNotifier::onDataChannel(std::int64_t generation, const webrtc::PeerConnection* peer,
                                          ChannelHandle channel) {
    if (!channel) return;
    const QString label = loggedChannelLabel(channel->label());
    const QString received =
        QStringLiteral("Data channel received: %1, state: %2").arg(label, webRtcStateText(channel->state()));
    qCInfo(remoteSessionLog).noquote() << received;
    printRemoteSessionLine(received);
    const webrtc::DataChannel* raw = channel.get();
    QObject::connect(raw, &webrtc::DataChannel::receiveLimitExceeded, this, [this, generation, peer, label] {
        onDataChannelLost(
            generation, peer,
            QStringLiteral("Data channel %1 closed: the host sent more than the viewer could read").arg(label));
    });
    if (label == u"input-reliable") {
        inputChannel_ = channel;
        qCInfo(remoteSessionLog) << "Input channel assigned";
        printRemoteSessionLine(QStringLiteral("Input channel assigned, state: ") + webRtcStateText(channel->state()));
        readHostMessages(raw, [this, generation, peer] { return isCurrentPeer(generation, peer); });
        QObject::connect(
            raw, &webrtc::DataChannel::stateChanged, this,
            [this, generation, peer, weak = std::weak_ptr(channel)](webrtc::DataChannelState state) {
                const auto live = weak.lock();
                if (!live || !isCurrentPeer(generation, peer)) return;
                printRemoteSessionLine(QStringLiteral("Input channel state changed: ") + webRtcStateText(state));
                tryQualityRestore(live);
                if (state == webrtc::DataChannelState::Closed && state_.status == SessionStatus::Connected) {
                    watchClosedInputChannel(generation, peer);
                }
            });
        tryQualityRestore(channel);
    } else if (label == u"input-realtime") {
        realtimeChannel_ = channel;
        replaceRealtimeSender(channel);
        QObject::connect(raw, &webrtc::DataChannel::stateChanged, this,
                         [this, generation, peer](webrtc::DataChannelState state) {
                             if (!isCurrentPeer(generation, peer)) return;
                             qCDebug(remoteSessionLog).noquote()
                                 << QStringLiteral("Realtime input channel state: ") + webRtcStateText(state);
                         });
    } else if (label == u"file") {
        assignFileChannel(std::move(channel), false);
    }
}

// Without its input channel, or with one of its channels gone, the session would stay up with no
// word from the host: it ends as a lost connection does.
void RemoteSessionNotifier::onDataChannelLost(std::int64_t generation, const webrtc::PeerConnection* peer,
                                              const QString& reason) {
    if (!isCurrentPeer(generation, peer)) return;
    qCWarning(remoteSessionLog).noquote() << reason;
    observeTransportDisconnected(generation, true);
    onConnectionDropped(generation);
}

// A host that leaves closes its channels first and then says so through the service, whose notice
// decides how the session ends; a host that keeps the connection without its input channel has
// the session end here once that notice had its time.
void RemoteSessionNotifier::watchClosedInputChannel(std::int64_t generation, const webrtc::PeerConnection* peer) {
    qCInfo(remoteSessionLog) << "Input channel closed while connected; waiting for the host's notice";
    closedInputTimer_ = clock_.startTimer(kClosedInputChannelGrace, [this, generation, peer] {
        closedInputTimer_.reset();
        if (state_.status != SessionStatus::Connected) return;
        onDataChannelLost(generation, peer, QStringLiteral("Input channel closed while connected"));
    });
}

void RemoteSessionNotifier::tryQualityRestore(const ChannelHandle& channel) {
    if (channel != inputChannel_ || channel->state() != webrtc::DataChannelState::Open ||
        qualityRestoredFor_ == channel.get()) {
        return;
    }
    qualityRestoredFor_ = channel.get();
    const std::int64_t qualityGeneration = quality_->openTransport();
    tracker_.track(quality_->restoreForConnection(qualityGeneration, channel, services_.settings.settings()));
    monitors_.reapplySelection();
}

}  // namespace lumaris::app
