#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/webrtc_state_text.hpp"

// The data channels the host creates on the main connection, and what arrives on them.
namespace lumaris::app {

void RemoteSessionNotifier::onDataChannel(std::int64_t generation, const webrtc::PeerConnection* peer,
                                          ChannelHandle channel) {
    if (!channel) return;
    const QString label = QString::fromStdString(channel->label());
    const QString received =
        QStringLiteral("Data channel received: %1, state: %2").arg(label, webRtcStateText(channel->state()));
    qCInfo(remoteSessionLog).noquote() << received;
    printRemoteSessionLine(received);
    const webrtc::DataChannel* raw = channel.get();
    if (label == u"input-reliable") {
        inputChannel_ = channel;
        qCInfo(remoteSessionLog) << "Input channel assigned";
        printRemoteSessionLine(QStringLiteral("Input channel assigned, state: ") + webRtcStateText(channel->state()));
        QObject::connect(raw, &webrtc::DataChannel::messageReceived, this,
                         [this, generation, peer](const webrtc::DataChannelMessage& message) {
                             if (isCurrentPeer(generation, peer)) handleInputChannelMessage(message);
                         });
        QObject::connect(
            raw, &webrtc::DataChannel::stateChanged, this,
            [this, generation, peer, weak = std::weak_ptr(channel)](webrtc::DataChannelState state) {
                const auto live = weak.lock();
                if (!live || !isCurrentPeer(generation, peer)) return;
                printRemoteSessionLine(QStringLiteral("Input channel state changed: ") + webRtcStateText(state));
                tryQualityRestore(live);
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
