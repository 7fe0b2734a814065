/*
 * Ties the callbacks of one WebRTC viewer session to the registry and the lifecycle, and retires
 * the session when its watchdog lease expires. Work is stamped with a viewer, a session and a
 * lifecycle generation, and the ownership checks compare these with the present state before
 * acting. An expired lease passes through a queued call, is matched again by its token, and then
 * ends in the registry. Until attach() has run, the ownership checks refuse everything.
 */
#include "host/host_webrtc_transport.hpp"

#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"

namespace lumaris::app {

// The member order matters: input_ is declared last because it is built on inputQueue_, keyLedger_
// and records_. The lambdas given to cleanups_ and input_ capture just `this`, so they read
// registry_ and lifecycle_ when they run, not now while both are still null.
HostWebRtcTransport::HostWebRtcTransport(HostWebRtcTransportParts parts, QObject* parent)
    : QObject(parent),
      peers_(parts.peers),
      signaling_(parts.signaling),
      captureCircuit_(parts.captureCircuit),
      native_(parts.native),
      clock_(parts.clock),
      handlers_(std::move(parts.handlers)),
      peerConfiguration_(std::move(parts.peerConfiguration)),
      closePeer_(std::move(parts.closePeer)),
      watchdog_(parts.clock),
      cleanups_(parts.clock, HostWebRtcCleanupHooks{.stalled = [this] { cleanupStalledWithoutViewers(); },
                                                    .stallEnded = [this] { stallEnded(); }}),
      setSenderParameters_(std::move(parts.setSenderParameters)),
      inputQueue_(parts.native),
      records_(parts.records),
      input_(inputQueue_, keyLedger_, inputRoutes(), records_) {
    // Long before a viewer connects, so that the first connection knows which server answers.
    peers_.prepareStunServers(peerConfiguration_());
}

// Members are destroyed in reverse order of declaration, so input_ goes before the queue and the
// key ledger it was built on.
HostWebRtcTransport::~HostWebRtcTransport() = default;

void HostWebRtcTransport::attach(HostViewerService& registry, HostLifecycle& lifecycle,
                                 std::function<std::shared_ptr<AsyncEvent>()> hostingStopped) {
    // Both pointers are set together. The ownership checks rely on this: they test lifecycle_ and
    // then use registry_ without a test of its own.
    registry_ = &registry;
    lifecycle_ = &lifecycle;
    hostingStopped_ = std::move(hostingStopped);
}

HostInputRoutes HostWebRtcTransport::inputRoutes() {
    return {
        .quality = [this](const QJsonObject& message,
                          webrtc::DataChannel* replies) { queueWebRtcQualityRequest(message, replyChannel(replies)); },
        .monitorControl =
            [this](const QJsonObject& message, webrtc::DataChannel* replies) {
                // The viewer is looked up for each message, so a route built in the constructor
                // still names the present viewer.
                handleMonitorControlMessage(message, replies, registry_ ? registry_->webRtcViewerId() : std::nullopt);
            },
        .displayModes = [this](webrtc::DataChannel* replies) { answerDisplayModes(replyChannel(replies)); },
        .clipboard =
            [this](const QJsonObject& message) {
                if (handlers_.clipboardMessage) handlers_.clipboardMessage(message);
            },
    };
}

// Turns the raw pointer of an input message into a weak one that a later, asynchronous answer can
// test. The pointer is compared and never dereferenced, and the weak result does not keep a closed
// channel alive.
std::weak_ptr<webrtc::DataChannel> HostWebRtcTransport::replyChannel(const webrtc::DataChannel* replies) const {
    if (replies == nullptr) return {};
    if (replies == reliableInputChannel_.get()) return reliableInputChannel_;
    if (replies == companion(HostCompanionTransport::Data).channel.get()) {
        return companion(HostCompanionTransport::Data).channel;
    }
    // An empty result for an unknown channel: locking it gives null.
    return {};
}

void HostWebRtcTransport::handleInputMessage(const QString& viewerId, const QString& text) {
    input_.handle(viewerId, text, reliableInputChannel_.get());
}

std::optional<QString> HostWebRtcTransport::companionOwner(HostCompanionTransport transport) const {
    return transport == HostCompanionTransport::File ? fileOwner_ : dataOwner_;
}

// Work started in generation 4 stops counting once the lifecycle reaches 5, and also while
// generation 4 is stopping.
bool HostWebRtcTransport::isCurrent(std::int64_t generation) const {
    return lifecycle_ && lifecycle_->lifecycleGeneration() == generation && !lifecycle_->isStopping();
}

std::optional<QString> HostWebRtcTransport::sessionOf(const QString& viewerId) const {
    return registry_ ? registry_->sessionOf(viewerId) : std::nullopt;
}

bool HostWebRtcTransport::ownsSession(const QString& viewerId, const QString& sessionId,
                                      std::int64_t generation) const {
    // isCurrent() must come first, as it guards the registry_ access. An absent viewer or session
    // is an empty optional, which equals no string, so the check then fails.
    return isCurrent(generation) && registry_->webRtcViewerId() == viewerId && sessionOf(viewerId) == sessionId;
}

bool HostWebRtcTransport::ownsPeer(const QString& viewerId, const QString& sessionId, std::int64_t generation,
                                   const webrtc::PeerConnection* peer) const {
    return ownsSession(viewerId, sessionId, generation) && peer_ && peer_.get() == peer;
}

WebRtcSessionIdentity HostWebRtcTransport::identity(const QString& viewerId, const QString& sessionId,
                                                    std::int64_t generation) const {
    // Without a peer token a fresh one is made, which equals no token held elsewhere, so a lease
    // under it cannot retire a later connection.
    return {viewerId, sessionId, generation, peerToken_.value_or(WebRtcSessionToken::create())};
}

WebRtcSessionWatchdog::ExpiryHandler HostWebRtcTransport::expiryHandler() {
    return [this](const WebRtcSessionLease& lease) {
        // The stage decides both flags: ConnectedActivity may retire a connected session, Starting
        // is matched against startup_, and any other stage sets neither and is matched against
        // peerToken_.
        retireExactWebRtcSession(lease.session.generation, lease.session.token,
                                 QString::fromLatin1(webRtcSessionWatchdogStageName(lease.stage)),
                                 lease.session.sessionId, lease.session.viewerId,
                                 lease.stage == WebRtcSessionWatchdogStage::ConnectedActivity,
                                 lease.stage == WebRtcSessionWatchdogStage::Starting);
    };
}

void HostWebRtcTransport::armWebRtcStartupWatchdog(QString viewerId, QString sessionId, std::int64_t generation) {
    if (!ownsSession(viewerId, sessionId, generation)) return;
    // Arming again for the same start keeps the running lease and its token. Another session or
    // generation falls through to a new token, which makes an expiry already queued for the old
    // one miss.
    if (const auto lease = watchdog_.lease();
        lease && startup_ && lease->stage == WebRtcSessionWatchdogStage::Starting &&
        lease->session == WebRtcSessionIdentity{viewerId, sessionId, generation, startup_->token}) {
        return;
    }
    startup_ = Startup{viewerId, sessionId, WebRtcSessionToken::create()};
    watchdog_.armStarting({viewerId, sessionId, generation, startup_->token}, expiryHandler());
}

void HostWebRtcTransport::retireExactWebRtcSession(std::int64_t generation, WebRtcSessionToken owner, QString reason,
                                                   QString sessionId, QString viewerId, bool retireConnected,
                                                   bool startupIdentity) {
    // Detached from the watchdog's callback, whose timer must not be destroyed from inside it.
    QMetaObject::invokeMethod(
        this,
        [=, this] {
            // The arguments are copied into the lambda and passed by value, so the coroutine owns
            // them after the queued call has returned.
            performRetirement(generation, owner, reason, sessionId, viewerId, retireConnected, startupIdentity);
        },
        Qt::QueuedConnection);
}

QCoro::Task<> HostWebRtcTransport::performRetirement(std::int64_t generation, WebRtcSessionToken owner, QString reason,
                                                     QString sessionId, QString viewerId, bool retireConnected,
                                                     bool startupIdentity) {
    // Checked here and not at expiry, since the event loop may have run other work in between. A
    // start is known by viewer, session and token together, because it can expire before a peer
    // exists; later stages need a peer holding the same token.
    const bool matches = startupIdentity ? startup_ && startup_->viewerId == viewerId &&
                                               startup_->sessionId == sessionId && startup_->token == owner
                                         : peer_ && peerToken_ == owner;
    if (!matches || !ownsSession(viewerId, sessionId, generation)) co_return;
    // A connection that came up while the expiry was queued survives it, unless the lease was the
    // one watching connected activity.
    if (peerConnected_ && !retireConnected) co_return;
    // Cleared before the registry is called, so isPeerConnected() already answers false during the
    // retirement.
    if (retireConnected) peerConnected_ = false;
    if (startupIdentity) {
        // Forgets the start before suspending below, so that arming again creates a new startup
        // token.
        startFlight_.reset();
        startup_.reset();
    }
    qCWarning(hostServiceLog).noquote() << QStringLiteral(
                                               "Retiring terminal WebRTC session (viewer=%1 session=%2 reason=%3)")
                                               .arg(viewerId, sessionId, reason);
    auto step = registry_->retireExact(viewerId, sessionId, reason);
    co_await std::move(step);
}

QCoro::Task<> HostWebRtcTransport::handleGameStreamControlRequest(QJsonObject payload, std::int64_t generation) {
    if (handlers_.gameStreamControl) co_await handlers_.gameStreamControl(std::move(payload), generation);
}

void HostWebRtcTransport::cleanupStalledWithoutViewers() {
    // With a viewer present the host state is left alone.
    if (!lifecycle_ || !registry_ || registry_->hasAnyViewer()) return;
    // Works on a copy, so the fields other than status and message are published unchanged.
    HostState state = lifecycle_->hostState();
    state.status = HostStatus::Error;
    state.errorMessage = QStringLiteral(
        "The previous screen capture is still stopping. New connections are paused until cleanup completes.");
    lifecycle_->publishHostState(std::move(state));
}

void HostWebRtcTransport::stallEnded() {
    // cleanupGeneration_ belongs to the latest clean-up. If hosting has stopped or restarted
    // since, its end must not touch the newer state.
    if (!isCurrent(cleanupGeneration_)) return;
    registry_->refreshHostViewerState();
    lifecycle_->resumeDeferredGameStreamEndpointRefreshIfIdle();
}

}  // namespace lumaris::app
