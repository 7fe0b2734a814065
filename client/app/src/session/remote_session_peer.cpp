/*
 * Creates the main WebRTC peer connection for a session and turns its signals into session state,
 * log lines, signaling messages and a media stream for the renderer. createPeerConnection stores
 * the new peer in peer_, resets the per-peer state and then connects the signals. Each signal
 * handler checks that its generation and peer are still current before it acts, so late events
 * from a replaced peer are dropped. Connection and ICE states both feed the same transport
 * observers. Video can arrive as a track or as part of a stream; both paths meet in remoteStream_
 * and remoteStreamCallback_.
 */
#include "session/deadline.hpp"
#include "session/host_opened_channels.hpp"
#include "session/main_peer_connection_count.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/resident_memory.hpp"
#include "session/webrtc_state_text.hpp"

// The main peer connection: its creation and the engine's events about it.
namespace lumaris::app {
namespace {

// Anything that is not video is reported as audio, so the result is for log text, not for a
// decision.
QString kindOf(const webrtc::MediaStreamTrack& track) {
    return track.kind() == webrtc::MediaKind::Video ? QStringLiteral("video") : QStringLiteral("audio");
}

// The second value comes from readyState, not from a mute setting: an enabled track that has ended
// prints "true, muted: true", and one still live prints "true, muted: false".
QString trackFlags(const webrtc::MediaStreamTrack& track) {
    return QStringLiteral("%1, muted: %2")
        .arg(track.enabled() ? QStringLiteral("true") : QStringLiteral("false"),
             track.readyState() == webrtc::TrackState::Ended ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace

// Returns an error only when the engine refuses to create the peer, and in that case peer_ and the
// other members are left as they were. The generation is the one the caller started with, and it
// is handed on to the callbacks so that they can tell their own session attempt from a later one.
std::expected<void, QString> RemoteSessionNotifier::createPeerConnection(std::int64_t generation) {
    qCInfo(remoteSessionLog) << "Creating peer connection...";
    auto created = services_.peers.createPeerConnection(services_.iceConfiguration());
    if (!created) return std::unexpected(QString::fromStdString(created.error().message()));
    PeerHandle peer(std::move(*created));
    // The session may have closed or moved to another generation by now. The new peer must then
    // not replace peer_, which could belong to the newer attempt.
    if (lifecycle_.isClosed() || lifecycle_.generation() != generation) {
        // The coroutine takes the peer and clock as parameters because parameters are kept in its
        // frame, while lambda captures would vanish with the temporary lambda at the first
        // suspension. The moved handle keeps the stale peer alive until close finishes or the
        // limit passes.
        tracker_.track([](Clock& clock, PeerHandle stale) -> QCoro::Task<> {
            co_await awaitWithin(clock, stale->close(), kPeerCloseLimit);
        }(clock_, std::move(peer)));
        // A superseded attempt is not an error, so a success result alone does not tell the caller
        // that peer_ was set.
        return {};
    }
    // Copied rather than moved: the local handle is still needed for the steps below.
    peer_ = peer;
    // The host's video follows soon after: its decoder is made while the offer is awaited.
    peer->prepareToReceiveVideo();
    // The first-frame timer, readiness, description flag and candidates belong to one peer. They
    // are reset before the callbacks are connected, so that events of the new peer never meet
    // leftovers of the previous one.
    firstFrameTimer_.reset();
    readiness_.begin(generation);
    remoteDescriptionApplied_ = false;
    candidates_.clear();
    const int count = countCreatedMainPeerConnection();
    // A reading of 0MB means that the memory use could not be determined.
    qCInfo(remoteSessionLog).noquote()
        << QStringLiteral("Peer connection #%1 created (rss=%2MB)").arg(count).arg(residentMemoryMiB().value_or(0));
    startMemoryDiagnostics();
    wirePeerCallbacks(peer, generation);
    qCInfo(remoteSessionLog) << "Peer connection created";
    return {};
}

// Passing this as the context object lets Qt drop the connections when the notifier is destroyed.
// A signal emitted on another thread is queued to the notifier's thread, so a handler can run
// after the peer was replaced, which is why each one checks again on arrival.
void RemoteSessionNotifier::wirePeerCallbacks(const PeerHandle& peer, std::int64_t generation) {
    using webrtc::PeerConnection;
    // The lambdas live in connections owned by the peer itself. A strong handle captured there
    // would keep the peer alive through its own connections, so they hold a raw or a weak pointer.
    const PeerConnection* raw = peer.get();
    const std::weak_ptr<PeerConnection> weak = peer;
    QObject::connect(raw, &PeerConnection::connectionStateChanged, this,
                     [this, generation, raw](webrtc::PeerConnectionState state) {
                         if (isCurrentPeer(generation, raw)) onConnectionState(generation, raw, state);
                     });
    QObject::connect(raw, &PeerConnection::iceConnectionStateChanged, this,
                     [this, generation, raw](webrtc::IceConnectionState state) {
                         if (isCurrentPeer(generation, raw)) onIceConnectionState(generation, raw, state);
                     });
    QObject::connect(
        raw, &PeerConnection::iceGatheringStateChanged, this, [this, generation, raw](webrtc::IceGatheringState state) {
            if (!isCurrentPeer(generation, raw)) return;
            qCWarning(remoteSessionLog).noquote() << QStringLiteral("ICE gathering state: ") + webRtcStateText(state);
        });
    QObject::connect(raw, &PeerConnection::iceCandidate, this,
                     [this, generation, raw](const webrtc::IceCandidate& candidate) {
                         if (isCurrentPeer(generation, raw)) onLocalIceCandidate(generation, candidate);
                     });
    // The HostOpenedChannels object is created once per wiring and shared by copies of the lambda,
    // so its record spans all channels of this peer and starts afresh with the next one.
    QObject::connect(raw, &PeerConnection::dataChannelReceived, this,
                     [this, generation, raw,
                      opened = std::make_shared<HostOpenedChannels>()](std::shared_ptr<webrtc::DataChannel> channel) {
                         if (!channel || !isCurrentPeer(generation, raw)) return;
                         const QString connection = QStringLiteral("main");
                         // Only Take passes the channel on. Closed ends the matter for that
                         // channel alone, while ClosedEndingConnection gives up the whole
                         // connection: the loss is reported first, then the cleanup is started.
                         switch (opened->admit(*channel, refusals_, connection)) {
                             case HostOpenedChannels::Admission::Take:
                                 onDataChannel(generation, raw, std::move(channel));
                                 return;
                             case HostOpenedChannels::Admission::Closed:
                                 return;
                             case HostOpenedChannels::Admission::ClosedEndingConnection:
                                 onDataChannelLost(generation, raw, HostOpenedChannels::endingReason(connection));
                                 // Closed now, not when the session goes: each further channel would
                                 // cost threads until then.
                                 tracker_.track(cleanupWithin(kCleanupLimit, kCleanupTimedOut));
                                 return;
                         }
                     });
    QObject::connect(raw, &PeerConnection::trackReceived, this,
                     [this, generation, weak](const webrtc::TrackEvent& event) {
                         // onTrack needs an owning handle, so the weak pointer is locked here and
                         // the peer stays alive for the whole call.
                         const auto live = weak.lock();
                         if (live && isCurrentPeer(generation, live.get())) onTrack(generation, live, event);
                     });
    QObject::connect(raw, &PeerConnection::streamAdded, this,
                     [this, generation, raw](std::shared_ptr<webrtc::MediaStream> stream) {
                         if (isCurrentPeer(generation, raw)) onStreamAdded(std::move(stream));
                     });
}

// The flag given to observeTransportDisconnected is true for Closed and Failed, and false for
// Disconnected, a state WebRTC can recover from by itself. In all three cases the observer runs
// before onConnectionDropped.
void RemoteSessionNotifier::onConnectionState(std::int64_t generation, const webrtc::PeerConnection* peer,
                                              webrtc::PeerConnectionState state) {
    using State = webrtc::PeerConnectionState;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Connection state: ") + webRtcStateText(state);
    switch (state) {
        case State::Closed:
            observeTransportDisconnected(generation, true);
            onConnectionDropped(generation);
            break;
        case State::Failed:
            qCCritical(remoteSessionLog) << "Connection failed";
            observeTransportDisconnected(generation, true);
            onConnectionDropped(generation);
            break;
        case State::Disconnected:
            qCWarning(remoteSessionLog) << "Disconnected, attempting reconnect...";
            observeTransportDisconnected(generation, false);
            onConnectionDropped(generation);
            break;
        case State::Connected:
            observeTransportConnected(generation, peer, QStringLiteral("PeerConnection"));
            break;
        case State::New:
        case State::Connecting:
            break;
    }
}

// Follows the same mapping as onConnectionState. One outage or one successful connect can
// therefore be reported twice, once from each source, with the label "ICE" or "PeerConnection"
// marking where a connect was seen.
void RemoteSessionNotifier::onIceConnectionState(std::int64_t generation, const webrtc::PeerConnection* peer,
                                                 webrtc::IceConnectionState state) {
    using State = webrtc::IceConnectionState;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("ICE connection state: ") + webRtcStateText(state);
    printRemoteSessionLine(QStringLiteral("ICE connection state: ") + webRtcStateText(state));
    switch (state) {
        case State::Completed:
        case State::Connected:
            observeTransportConnected(generation, peer, QStringLiteral("ICE"));
            break;
        case State::Failed:
            qCCritical(remoteSessionLog) << "ICE Connection failed";
            printRemoteSessionLine(QStringLiteral("ICE Connection failed"));
            observeTransportDisconnected(generation, true);
            onConnectionDropped(generation);
            break;
        case State::Disconnected:
            qCWarning(remoteSessionLog) << "ICE Disconnected - attempting reconnect...";
            printRemoteSessionLine(QStringLiteral("ICE Disconnected"));
            observeTransportDisconnected(generation, false);
            onConnectionDropped(generation);
            break;
        case State::Closed:
            qCInfo(remoteSessionLog) << "ICE Connection closed";
            printRemoteSessionLine(QStringLiteral("ICE Connection closed"));
            observeTransportDisconnected(generation, true);
            onConnectionDropped(generation);
            break;
        // There is no default label, so a compiler with switch warnings enabled can point out a
        // state added later.
        case State::New:
        case State::Checking:
        case State::Count:
            break;
    }
}

void RemoteSessionNotifier::onLocalIceCandidate(std::int64_t generation, const webrtc::IceCandidate& candidate) {
    // In WebRTC an empty candidate string marks the end of gathering; it is not forwarded to the
    // host.
    if (candidate.candidate.empty()) return;
    const auto host = boundHostId();
    const auto session = boundSessionId();
    // Both ids are needed to address the message. Without them the candidate is dropped, not
    // queued for later.
    if (!host || !session) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Dropped local ICE while reconnect peer id is not bound (generation=%1)").arg(generation);
        return;
    }
    const QString line = QString::fromStdString(candidate.candidate);
    qCWarning(remoteSessionLog).noquote() << QStringLiteral("ICE candidate for %1: %2").arg(*host, line);
    printRemoteSessionLine(QStringLiteral("Sending ICE candidate to host: ") + *host);
    // A missing sdpMid is passed as nullopt, so it stays distinct from one that is present but
    // empty.
    const auto sent = services_.signaling.sendIceCandidate(
        *host, line, candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt,
        candidate.sdpMLineIndex, *session);
    // A failed send is only logged: the candidate is not retried here and the connection attempt
    // goes on.
    if (!sent)
        qCDebug(remoteSessionLog).noquote() << QStringLiteral("Failed to send ICE candidate: ") + sent.error().message;
}

// Video tracks are always enabled, watched for their first decoded frame and then attached to a
// stream. Audio tracks just take the current audio setting and are not attached here.
void RemoteSessionNotifier::onTrack(std::int64_t generation, const PeerHandle& peer, const webrtc::TrackEvent& event) {
    const auto& track = event.track;
    if (!track) return;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Received track: ") + kindOf(*track);
    printRemoteSessionLine(
        QStringLiteral("onTrack fired - kind: %1, streams: %2").arg(kindOf(*track)).arg(event.streams.size()));
    if (track->kind() == webrtc::MediaKind::Video) {
        // The engine's receivers already run without a jitter buffer to fill: nothing to change.
        qCInfo(remoteSessionLog) << "Applying low-latency receiver settings";
        printRemoteSessionLine(QStringLiteral("Configuring receiver for low latency"));
        track->setEnabled(true);
        qCInfo(remoteSessionLog).noquote() << QStringLiteral("Video track enabled: ") + trackFlags(*track);
        watchFirstDecodedFrame(track, generation, peer.get());
        attachRemoteVideoTrack(event, generation, peer);
        return;
    }
    track->setEnabled(audio_.enabled());
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Audio track enabled: ") + trackFlags(*track);
}

// Remembers the stream even when it holds only audio, because a later video track that arrives
// without a stream is added to it. If a stream already has video, the callback runs here and may
// run again for the same stream from attachRemoteVideoTrack.
void RemoteSessionNotifier::onStreamAdded(std::shared_ptr<webrtc::MediaStream> stream) {
    if (!stream) return;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("onAddStream fired - stream id: %1, tracks: %2")
                                              .arg(QString::fromStdString(stream->id()))
                                              .arg(stream->tracks().size());
    printRemoteSessionLine(QStringLiteral("onAddStream fired - stream id: ") + QString::fromStdString(stream->id()));
    remoteStream_ = stream;
    // Applies the current audio setting to tracks that came with the stream, as onTrack does for
    // single ones.
    for (const auto& track : stream->audioTracks()) track->setEnabled(audio_.enabled());
    if (!stream->videoTracks().empty() && remoteStreamCallback_) {
        qCInfo(remoteSessionLog) << "Video stream received via onAddStream - attaching renderer";
        remoteStreamCallback_(stream);
    }
}

// Picks the stream in a fixed order: the first one named by the event, then the remembered one,
// then a new one. For example, after an audio-only stream, a video track with no streams joins
// that stream, and the callback receives audio and video together.
void RemoteSessionNotifier::attachRemoteVideoTrack(const webrtc::TrackEvent& event, std::int64_t generation,
                                                   const PeerHandle& peer) {
    // Checked again because onTrack has made several calls since the signal handler's check, and
    // remoteStream_ is about to change.
    if (!isCurrentPeer(generation, peer.get())) return;
    std::shared_ptr<webrtc::MediaStream> stream = event.streams.empty() ? nullptr : event.streams.front();
    if (!stream && remoteStream_) {
        stream = remoteStream_;
        // Looked up by id first, so a track already in the stream is not added twice.
        if (!stream->trackById(event.track->id())) stream->addTrack(event.track);
    }
    if (!stream) {
        // For a host id of "h1" the new stream is called "remote-h1".
        stream = std::make_shared<webrtc::MediaStream>("remote-" + hostId().toStdString());
        stream->addTrack(event.track);
    }
    // Stored before the callback test, so the stream is kept even when no renderer callback is
    // set.
    remoteStream_ = stream;
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Attaching remote video stream %1 (%2 video tracks)")
                                              .arg(QString::fromStdString(stream->id()))
                                              .arg(stream->videoTracks().size());
    if (remoteStreamCallback_) {
        remoteStreamCallback_(stream);
    } else {
        qCWarning(remoteSessionLog) << "onRemoteStream callback is null - video will not render!";
    }
}

}  // namespace lumaris::app
