/*
 * Brings up one connection at a time: a caller loops until no clean-up and no other start is under
 * way, then runs the start itself, while later callers wait on the shared flight. Viewer, session
 * and generation travel through the steps and are compared with the live state after the waits,
 * because a disconnect may have replaced them. The data channels and the capture come before the
 * offer, since the offer has to describe them. From then on the engine's signals drive the
 * candidates, the capabilities message, the watchdog and the retirement of the session.
 */
#include <QCoroFuture>

#include "core/task_start.hpp"
#include "core/webrtc_cursor_policy.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_opened_channels.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_configuration.hpp"
#include "host/host_webrtc_transport.hpp"

// The single-flight start of a viewer's main connection: capture-circuit checks, the peer
// connection with its channels, the screen capture and the offer.
namespace lumaris::app {

// A normal return does not promise a connection: the start may have been retired, or its session
// replaced, along the way. The strings are taken by value because the coroutine outlives the call
// that started it.
QCoro::Task<> HostWebRtcTransport::ensureWebRtcStarted(QString viewerId, QString sessionId, std::int64_t generation) {
    while (true) {
        // Asked before the wait for idle on every pass, so the start is given up instead of
        // waiting behind a clean-up that has stalled.
        if (cleanups_.stalled()) {
            auto step = retireStart(viewerId, sessionId, QStringLiteral("previous_webrtc_cleanup_still_running"));
            co_await std::move(step);
            co_return;
        }
        // Armed ahead of the waits below, so the time spent behind a clean-up or another start is
        // watched too.
        armWebRtcStartupWatchdog(viewerId, sessionId, generation);
        if (cleanups_.busy()) {
            auto idle = cleanups_.waitUntilIdle();
            co_await std::move(idle);
            // Back to the top, because a stall, a new start or a new peer may have appeared during
            // the wait.
            continue;
        }
        if (const auto running = startFlight_) {
            if (!running->done.isSet()) co_await running->done.wait();
            // Compared after the wait, since the session may have changed meanwhile. A second call
            // for the same viewer and session shares the result and returns; a call for another
            // viewer goes round again and makes its own start.
            const bool same =
                running->viewerId == viewerId && running->sessionId == sessionId && sessionOf(viewerId) == sessionId;
            if (running->error) std::rethrow_exception(running->error);
            if (same) co_return;
            continue;
        }
        // A peer that is already there is left alone, and the start counts as done.
        if (peer_) co_return;
        const auto flight = std::make_shared<StartFlight>();
        flight->viewerId = viewerId;
        flight->sessionId = sessionId;
        // Stored before runStart, which runs at once up to its first wait; a call arriving during
        // that wait must find the flight. The start may even finish within the call, hence the
        // check of done before waiting.
        startFlight_ = flight;
        runStart(this, flight, generation);
        if (!flight->done.isSet()) co_await flight->done.wait();
        if (flight->error) std::rethrow_exception(flight->error);
        co_return;
    }
}

// Nobody awaits this task, so an exception is kept in the flight for the waiters to rethrow. The
// event must be set on both paths, or they would wait forever.
QCoro::Task<> HostWebRtcTransport::runStart(HostWebRtcTransport* self, std::shared_ptr<StartFlight> flight,
                                            std::int64_t generation) {
    try {
        auto operation = self->startOperation(flight->viewerId, flight->sessionId, generation);
        co_await std::move(operation);
    } catch (...) {
        flight->error = std::current_exception();
    }
    // A teardown may have dropped this flight and a newer start stored its own, which must stay.
    // Cleared before the event is set, so a waiter that loops does not meet the finished flight
    // again.
    if (self->startFlight_ == flight) self->startFlight_.reset();
    flight->done.set();
}

QCoro::Task<> HostWebRtcTransport::startOperation(QString viewerId, QString sessionId, std::int64_t generation) {
    // Asked again after each step that can wait; once it fails, the rest belongs to whoever
    // replaced the session, and this start must not retire it.
    const auto current = [=, this] { return ownsSession(viewerId, sessionId, generation); };
    if (!current()) co_return;
    if (co_await stopIfCircuitBlocks(viewerId, sessionId, generation)) co_return;
    try {
        createPeerConnection(viewerId, generation);
        if (!current()) co_return;
        // createPeerConnection returns nothing and leaves peer_ empty when the session has no id
        // or lost its ownership, so the member itself tells the result.
        if (!peer_) {
            auto step = retireStart(viewerId, sessionId, QStringLiteral("peer_connection_not_created"));
            co_await std::move(step);
            co_return;
        }
        // Asked a second time, so the capture is not set up on a circuit that began to block while
        // the peer was being made.
        if (co_await stopIfCircuitBlocks(viewerId, sessionId, generation)) co_return;
        auto capture = setupScreenCapture(viewerId, sessionId, generation);
        co_await std::move(capture);
        if (!current()) co_return;
        // The session can still be current while its peer was taken away during the capture setup;
        // there is then nothing to make an offer from.
        if (!peer_) {
            auto step = retireStart(viewerId, sessionId, QStringLiteral("capture_owner_retired_before_offer"));
            co_await std::move(step);
            co_return;
        }
        auto offer = createOffer(viewerId, generation);
        co_await std::move(offer);
        co_return;
    } catch (...) {
        const QString failure = describeFailure(std::current_exception());
        if (!current()) co_return;
        if (const HostCaptureHealth health = captureCircuit_.status(); health.blocksCapture()) {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("Retiring %1 after macOS capture became unhealthy: %2")
                       .arg(viewerId, macCaptureCircuitMessage(health));
            registry_->notifyCaptureUnavailable(viewerId, health, sessionId);
        } else {
            qCCritical(hostServiceLog).noquote() << QStringLiteral("Failed to establish WebRTC fallback: ") + failure;
        }
    }
    // The retirement stands after the handler because C++ allows no co_await inside a catch block.
    // Ownership is asked once more, after the notification above.
    if (!current()) {
        registry_->refreshHostViewerState();
        co_return;
    }
    // A blocked circuit ends in the viewer's disconnect, as in stopIfCircuitBlocks; any other
    // failure retires just this session and names the reason.
    if (captureCircuit_.status().blocksCapture()) {
        auto step = registry_->handleViewerDisconnected(viewerId, std::nullopt, false);
        co_await std::move(step);
    } else {
        auto step = retireStart(viewerId, sessionId, QStringLiteral("webrtc_establishment_failed"));
        co_await std::move(step);
    }
}

// True means that the viewer has been told and, if the session was still its own, disconnected;
// the caller has only to return.
QCoro::Task<bool> HostWebRtcTransport::stopIfCircuitBlocks(QString viewerId, QString sessionId,
                                                           std::int64_t generation) {
    const HostCaptureHealth health = captureCircuit_.status();
    if (!health.blocksCapture()) co_return false;
    registry_->notifyCaptureUnavailable(viewerId, health, sessionId);
    if (ownsSession(viewerId, sessionId, generation)) {
        auto step = registry_->handleViewerDisconnected(viewerId, std::nullopt, false);
        co_await std::move(step);
    } else {
        registry_->refreshHostViewerState();
    }
    co_return true;
}

QCoro::Task<> HostWebRtcTransport::retireStart(QString viewerId, QString sessionId, QString reason) {
    auto step = registry_->retireExact(viewerId, sessionId, reason, false);
    co_await std::move(step);
}

// Installs the peer and its channels in the members, or stops early when the session is lost on
// the way. An engine error is thrown, and startOperation then retires the session. Since there is
// no return value, callers look at peer_ and the session afterwards.
void HostWebRtcTransport::createPeerConnection(const QString& viewerId, std::int64_t generation) {
    qCInfo(hostServiceLog) << "Creating peer connection...";
    const auto session = sessionOf(viewerId);
    if (!session || session->isEmpty()) return;
    const QString sessionId = *session;
    auto created = peers_.createPeerConnection(peerConfiguration_());
    if (!created) throw std::runtime_error(created.error().message());
    std::shared_ptr<webrtc::PeerConnection> peer = std::move(*created);
    // Ownership may have gone while the peer was made. The new peer is then closed without ever
    // becoming peer_, so the state of a newer session is not overwritten.
    if (!ownsSession(viewerId, sessionId, generation)) {
        closeAndDisposePeerConnection(peer, QStringLiteral("stale WebRTC"));
        return;
    }
    peer_ = peer;
    // The token must exist before watchMainConnection, which copies it for its handlers.
    peerToken_ = WebRtcSessionToken::create();
    peerConnected_ = false;
    // The gate, the answer flag, the candidates and the capabilities flag start afresh with each
    // peer, so nothing left from the last one applies to this one.
    qualityGate_.open();
    answerApplied_ = false;
    mainCandidates_.reset();
    capabilitiesSent_ = false;
    watchMainConnection(peer, viewerId, sessionId, generation);

    // Throws when the engine refuses the channel. A null result means that ownership was lost and
    // the channel and peer are already being closed, so the code below returns at once.
    const auto create = [&](HostDataChannelKind kind) -> std::shared_ptr<webrtc::DataChannel> {
        const HostDataChannelSpec spec = hostDataChannelSpec(kind);
        auto channel = peer->createDataChannel(spec.label, spec.init);
        if (!channel) throw std::runtime_error(channel.error().message());
        if (channelIsStale(peer, *channel, viewerId, sessionId, generation)) return nullptr;
        return *channel;
    };
    const auto reliable = create(HostDataChannelKind::inputReliable);
    if (!reliable) return;
    // The clipboard stays with its first owner. If A holds it and B connects, B still gets its
    // reliable input channel, but the clipboard handler is not given it.
    if (!dataOwner_ || dataOwner_ == viewerId) {
        dataOwner_ = viewerId;
    } else {
        qCInfo(hostServiceLog).noquote() << QStringLiteral(
                                                "Clipboard companion belongs to %1; WebRTC viewer %2 will "
                                                "not replace it")
                                                .arg(*dataOwner_, viewerId);
    }
    // Stored before the watcher and the first send, because both work through this member.
    reliableInputChannel_ = reliable;
    watchReliableChannel(reliable, viewerId, sessionId, generation);
    // Looked at after the watcher is connected: a channel that is open by now may have sent its
    // signal before anyone listened. If both paths fire, capabilitiesSent_ lets only one message
    // out.
    if (reliable->state() == webrtc::DataChannelState::Open) sendCapabilities(viewerId, sessionId, generation);
    if (dataOwner_ == viewerId && reliable->state() == webrtc::DataChannelState::Open && handlers_.clipboardChannel) {
        handlers_.clipboardChannel(reliable.get());
    }

    const auto realtime = create(HostDataChannelKind::inputRealtime);
    if (!realtime) return;
    realtimeInputChannel_ = realtime;
    watchInputChannel(realtime, viewerId, sessionId, generation);

    if (fileOwner_ && fileOwner_ != viewerId) {
        qCInfo(hostServiceLog).noquote() << QStringLiteral(
                                                "File companion belongs to %1; WebRTC viewer %2 will not replace it")
                                                .arg(*fileOwner_, viewerId);
    } else if (const auto file = create(HostDataChannelKind::file)) {
        // Asked again because the ownership can change while the channel is being created. The
        // late channel is then closed and the owner keeps its own.
        if (fileOwner_ && fileOwner_ != viewerId) {
            file->close();
            qCInfo(hostServiceLog).noquote()
                << QStringLiteral("File companion became owned by %1 while WebRTC viewer %2 was creating its channel")
                       .arg(*fileOwner_, viewerId);
        } else {
            fileOwner_ = viewerId;
            assignChannel(HostCompanionTransport::File, file);
        }
    } else {
        return;
    }
    qCInfo(hostServiceLog) << "Peer connection created with data channels";
}

// More than a test: for a stale session it also starts closing the channel and the whole peer,
// without waiting for the end.
bool HostWebRtcTransport::channelIsStale(const std::shared_ptr<webrtc::PeerConnection>& peer,
                                         const std::shared_ptr<webrtc::DataChannel>& channel, const QString& viewerId,
                                         const QString& sessionId, std::int64_t generation) {
    if (ownsPeer(viewerId, sessionId, generation, peer.get())) return false;
    closePeerTransport(channel, QStringLiteral("stale WebRTC"), peer);
    return true;
}

void HostWebRtcTransport::watchMainConnection(const std::shared_ptr<webrtc::PeerConnection>& peer,
                                              const QString& viewerId, const QString& sessionId,
                                              std::int64_t generation) {
    // The handlers hold a plain pointer and compare it with peer_. A shared pointer captured in
    // the peer's own connections would keep the peer alive.
    webrtc::PeerConnection* const raw = peer.get();
    // Already outside the engine's signal: retired at once, before more of the viewer's channels queue up.
    closeChannelsTheViewerOpens(*raw, this, QStringLiteral("WebRTC"), [=, this, token = *peerToken_] {
        performRetirement(generation, token, QStringLiteral("viewer_opened_data_channels"), sessionId, viewerId, true,
                          false);
    });
    // Signals from a replaced peer can still arrive, so each handler asks this before it acts.
    const auto live = [=, this] {
        return isCurrent(generation) && peer_.get() == raw && registry_->webRtcViewerId() == viewerId;
    };
    connect(raw, &webrtc::PeerConnection::iceCandidate, this, [=, this](const webrtc::IceCandidate& candidate) {
        // An empty candidate string only marks the end of the candidates and is not sent on.
        if (!live() || sessionOf(viewerId) != sessionId || candidate.candidate.empty()) return;
        const auto mid = candidate.sdpMid ? std::optional(QString::fromStdString(*candidate.sdpMid)) : std::nullopt;
        signaling_.sendIceCandidate(viewerId, QString::fromStdString(candidate.candidate), mid, candidate.sdpMLineIndex,
                                    sessionId);
    });
    connect(raw, &webrtc::PeerConnection::iceConnectionStateChanged, this, [=, this](webrtc::IceConnectionState state) {
        if (!live()) return;
        qCInfo(hostServiceLog).noquote() << QStringLiteral("ICE connection state: ") +
                                                QString::fromLatin1(webrtc::stateName(state));
    });
    connect(raw, &webrtc::PeerConnection::connectionStateChanged, this, [=, this](webrtc::PeerConnectionState state) {
        if (live()) onPeerState(state, viewerId, sessionId, generation);
    });
}

void HostWebRtcTransport::onPeerState(webrtc::PeerConnectionState state, const QString& viewerId,
                                      const QString& sessionId, std::int64_t generation) {
    const QString name = QString::fromLatin1(webrtc::stateName(state));
    qCInfo(hostServiceLog).noquote() << QStringLiteral("Peer connection state: ") + name;
    switch (state) {
        case webrtc::PeerConnectionState::Connected:
            qCInfo(hostServiceLog) << "Peer connected!";
            peerConnected_ = true;
            watchdog_.observeConnected(identity(viewerId, sessionId, generation), expiryHandler());
            registry_->refreshHostViewerState();
            break;
        case webrtc::PeerConnectionState::Disconnected:
            // Only the first Disconnected after a connection starts the recovery grace. The flag
            // is cleared below, so a repeated one takes the other branch and does not start the
            // grace again.
            if (peerConnected_) {
                qCWarning(hostServiceLog) << "Peer connection interrupted; starting recovery grace";
                watchdog_.observeDisconnected(identity(viewerId, sessionId, generation), expiryHandler());
            } else {
                qCDebug(hostServiceLog) << "Peer reported Disconnected before first connection; preserving the "
                                           "existing SDP establishment deadline";
            }
            peerConnected_ = false;
            registry_->refreshHostViewerState();
            break;
        case webrtc::PeerConnectionState::Failed:
        case webrtc::PeerConnectionState::Closed:
            qCWarning(hostServiceLog).noquote() << QStringLiteral("Peer connection reached terminal state: ") + name;
            peerConnected_ = false;
            // The watchdog may by now hold the lease of another session, so it is cancelled only
            // if token, generation and session all match.
            if (const auto lease = watchdog_.lease(); lease && lease->session.token == peerToken_ &&
                                                      lease->session.generation == generation &&
                                                      lease->session.sessionId == sessionId) {
                watchdog_.cancel();
            }
            retireExactWebRtcSession(generation, *peerToken_, name, sessionId, viewerId, true, false);
            break;
        default:
            break;
    }
}

// Adds the channel's opening and closing to the message handling that both input channels share.
// Once the member points elsewhere, late signals are dropped, and the teardown itself takes the
// clipboard off the channel.
void HostWebRtcTransport::watchReliableChannel(const std::shared_ptr<webrtc::DataChannel>& channel,
                                               const QString& viewerId, const QString& sessionId,
                                               std::int64_t generation) {
    watchInputChannel(channel, viewerId, sessionId, generation);
    webrtc::DataChannel* const raw = channel.get();
    connect(raw, &webrtc::DataChannel::stateChanged, this, [=, this](webrtc::DataChannelState state) {
        if (!isCurrent(generation) || reliableInputChannel_.get() != raw) return;
        if (state == webrtc::DataChannelState::Open) sendCapabilities(viewerId, sessionId, generation);
        if (dataOwner_ != viewerId || !handlers_.clipboardChannel) return;
        if (state == webrtc::DataChannelState::Open) handlers_.clipboardChannel(raw);
        if (state == webrtc::DataChannelState::Closed) handlers_.clipboardChannel(nullptr);
    });
}

// Sends the cursor policy once per peer. The flag is set only after a successful send, so a later
// opening signal can try again after a failure.
void HostWebRtcTransport::sendCapabilities(const QString& viewerId, const QString& sessionId, std::int64_t generation) {
    if (capabilitiesSent_ || !reliableInputChannel_ || !ownsPeer(viewerId, sessionId, generation, peer_.get())) return;
    if (!reliableInputChannel_->send(webRtcCursorPolicyMessage(registry_->webRtcCaptureCursor()).dump())) {
        qCWarning(hostServiceLog) << "Failed to send WebRTC channel capabilities";
        return;
    }
    capabilitiesSent_ = true;
}

void HostWebRtcTransport::watchInputChannel(const std::shared_ptr<webrtc::DataChannel>& channel,
                                            const QString& viewerId, const QString& sessionId,
                                            std::int64_t generation) {
    webrtc::DataChannel* const raw = channel.get();
    connect(raw, &webrtc::DataChannel::messageReceived, this, [=, this](const webrtc::DataChannelMessage& message) {
        if (!isCurrent(generation) || (reliableInputChannel_.get() != raw && realtimeInputChannel_.get() != raw)) {
            return;
        }
        // Binary messages count as activity too, although only text is handled as input.
        watchdog_.observeActivity(identity(viewerId, sessionId, generation));
        if (!message.isBinary()) handleInputMessage(viewerId, QString::fromStdString(std::string(message.text())));
    });
}

// Each step waits for the engine, and ownership is checked after each, so an offer for a departed
// session is never sent.
QCoro::Task<> HostWebRtcTransport::createOffer(QString viewerId, std::int64_t generation) {
    const auto session = sessionOf(viewerId);
    if (!peer_ || registry_->webRtcViewerId() != viewerId || !session || session->isEmpty()) {
        qCWarning(hostServiceLog) << "Cannot create offer: missing peer connection or viewer ID";
        co_return;
    }
    const QString sessionId = *session;
    // Held here because a teardown can empty peer_ while the engine is still working on the
    // description.
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    qCInfo(hostServiceLog) << "Creating SDP offer...";
    QFuture<webrtc::DescriptionResult> offering = peer->createOffer();
    const webrtc::DescriptionResult offer = co_await offering;
    if (!offer) throw std::runtime_error(offer.error().message());
    if (!ownsPeer(viewerId, sessionId, generation, peer.get())) co_return;
    QFuture<webrtc::VoidResult> describing = peer->setLocalDescription(*offer);
    const webrtc::VoidResult local = co_await describing;
    if (!local) throw std::runtime_error(local.error().message());
    if (!ownsPeer(viewerId, sessionId, generation, peer.get())) co_return;
    // Sent only once the local description has been accepted, so the viewer does not answer an
    // offer that this side failed to apply.
    signaling_.sendSdpOffer(viewerId, QString::fromStdString(offer->sdp), sessionId);
    // The startup phase ends here and the watchdog goes over to the wait after the offer, under
    // the peer's identity. From now on the teardown finds no startup_ and cancels by the peer's
    // token alone.
    startup_.reset();
    watchdog_.armAfterOffer(identity(viewerId, sessionId, generation), expiryHandler());
    qCInfo(hostServiceLog) << "SDP offer sent";
}

}  // namespace lumaris::app
