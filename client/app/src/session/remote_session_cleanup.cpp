/*
 * Retires the transports in two phases. cleanupConnectionOnce first stops timers, detaches signals
 * and moves each channel, peer and stream out of the members without suspending; closeRetired then
 * closes them from its own copy, waiting a limited time for each peer. Anything that runs during
 * those waits therefore finds the session's slots already empty.
 */
#include <algorithm>

#include "core/task_start.hpp"
#include "session/deadline.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// The clean-up that retires a session's transports: everything is taken out of the session at
// once, then closed without touching the session again, so that a session destroyed meanwhile
// leaves nothing half closed.
namespace lumaris::app {
namespace {

// Sole carrier of the handles between the two phases; it is moved into closeRetired, whose
// coroutine frame then owns them.
struct RetiredTransports {
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
    std::shared_ptr<webrtc::PeerConnection> filePeer;
    std::shared_ptr<webrtc::PeerConnection> companionPeer;
    std::shared_ptr<webrtc::MediaStream> stream;
    std::shared_ptr<webrtc::PeerConnection> mainPeer;
};

// Takes the clock by reference and the rest by value, so the clock must outlive the wait while the
// session need not. A timeout is only logged, and the handle is released either way.
QCoro::Task<> closePeer(Clock& clock, std::shared_ptr<webrtc::PeerConnection> peer, QString label,
                        std::chrono::milliseconds limit) {
    if (!peer) co_return;
    if (!co_await awaitWithin(clock, peer->close(), limit)) {
        qCDebug(remoteSessionLog).noquote() << label + QStringLiteral(" peer connection close failed: timed out");
    }
}

// Peers close one after another, each with its own limit, so three that hang take three times
// peerLimit. The stream is disposed of before the main peer is closed.
QCoro::Task<> closeRetired(Clock& clock, RetiredTransports retired, std::chrono::milliseconds peerLimit) {
    // Data channels close at once: the engine only queues the close.
    for (const auto& channel : retired.channels) channel->close();
    co_await closePeer(clock, std::move(retired.filePeer), QStringLiteral("File"), peerLimit);
    co_await closePeer(clock, std::move(retired.companionPeer), QStringLiteral("Clipboard companion"), peerLimit);
    if (retired.stream) retired.stream->dispose();
    co_await closePeer(clock, std::move(retired.mainPeer), QStringLiteral("Main"), peerLimit);
}

}  // namespace

QCoro::Task<> RemoteSessionNotifier::closeAndDisposePeer(PeerHandle peer, QString label) {
    if (!peer) co_return;
    QObject::disconnect(peer.get(), nullptr, this, nullptr);
    co_await closePeer(clock_, std::move(peer), std::move(label), kPeerCloseLimit);
}

QCoro::Task<> RemoteSessionNotifier::cleanupConnection() {
    // Passed as a function because a QCoro task starts running as soon as it is called; this way
    // nothing is torn down before runCleanup asks for it.
    co_await lifecycle_.runCleanup([this]() -> QCoro::Task<> { return cleanupConnectionOnce(); });
}

void RemoteSessionNotifier::stopTransportPolling() {
    statsTimer_.reset();
    keepaliveTimer_.reset();
    clipboard_.stopClipboardSync();
}

QCoro::Task<> RemoteSessionNotifier::cleanupConnectionOnce() {
    qCInfo(remoteSessionLog) << "Cleaning up connection resources...";
    firstFrameTimer_.reset();
    readiness_.invalidate();
    quality_->retireTransport();
    // This pointer is only compared by address. A later channel could get the same address and
    // would then miss its quality restore.
    qualityRestoredFor_ = nullptr;
    forgetHostMessageState();
    if (transportReset_) {
        // A renderer that fails to detach must not keep the transports below from being closed.
        try {
            transportReset_();
        } catch (...) {
            qCDebug(remoteSessionLog).noquote() << QStringLiteral("Renderer detach before transport cleanup failed: ") +
                                                       describeFailure(std::current_exception());
        }
    }
    stopTransportPolling();
    QObject::disconnect(signalingMessages_);

    if (realtimeSender_) realtimeSender_->dispose();
    RetiredTransports retired;
    // Two slots may hold the same channel. Each slot is emptied, but a channel already listed is
    // not added again, so it is closed once.
    for (ChannelHandle* slot : {&inputChannel_, &realtimeChannel_, &fileChannel_, &file_.channel, &companionChannel_}) {
        ChannelHandle channel = std::exchange(*slot, {});
        if (!channel || std::ranges::find(retired.channels, channel) != retired.channels.end()) continue;
        QObject::disconnect(channel.get(), nullptr, this, nullptr);
        retired.channels.push_back(std::move(channel));
    }
    file_.active = false;
    filePeerRequested_ = false;
    companion_.retryTimer.reset();
    forgetCompanionNegotiation();
    retired.filePeer = std::exchange(file_.peer, {});
    retired.companionPeer = std::exchange(companion_.peer, {});
    firstFrameWatch_.reset();
    retired.stream = std::exchange(remoteStream_, {});
    retired.mainPeer = std::exchange(peer_, {});
    // Detached before closing, so that the state changes caused by the close do not reach this
    // session as a lost connection.
    for (const auto& peer : {retired.filePeer, retired.companionPeer, retired.mainPeer}) {
        if (peer) QObject::disconnect(peer.get(), nullptr, this, nullptr);
    }
    candidates_.clear();
    file_.candidates.clear();
    remoteDescriptionApplied_ = false;
    file_.remoteDescriptionApplied = false;
    mediaMids_.clear();
    file_.mediaMids.clear();

    // The only wait in this method, and the last step: no member is touched after it.
    co_await closeRetired(clock_, std::move(retired), kPeerCloseLimit);
}

}  // namespace lumaris::app
