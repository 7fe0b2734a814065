/*
 * Takes a viewer's connection down in two stages. The first moves the peers, channels and stream
 * out of the members and resets the rest without a wait, so handlers that compare themselves with
 * the members see that the session is gone. The second closes the moved objects in a supervised
 * group. Disconnects run one after another and ask again who owns the connection when their turn
 * comes, so a repeated one does nothing.
 */
#include <QCoroFuture>

#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_transport.hpp"

// The WebRTC clean-up of a departing viewer: everything it held is detached before the first
// wait, then closed in parallel within bounds; a group that hangs runs on detached.
namespace lumaris::app {

namespace {

QCoro::Task<> noCleanup() {
    co_return;
}

// Both arguments are taken by value: the peer and the function must live until the close has
// finished.
QCoro::Task<> closePeerConnection(std::shared_ptr<webrtc::PeerConnection> peer,
                                  std::function<QFuture<void>(webrtc::PeerConnection&)> closePeer) {
    if (!peer) co_return;
    QFuture<void> closed = closePeer(*peer);
    co_await closed;
}

}  // namespace

QCoro::Task<> HostWebRtcTransport::webRtcViewerDisconnected(QString viewerId, bool refreshHostState) {
    // The lambda is no coroutine itself; it returns a task that holds its own copies of the
    // arguments and so does not depend on the lambda's captures. Ownership is asked when the turn
    // comes, as an earlier clean-up may have removed this viewer.
    HostSerialQueue::Operation operation = [this, viewerId, refreshHostState]() -> QCoro::Task<> {
        if (registry_->webRtcViewerId() != viewerId) return noCleanup();
        return performWebRtcViewerDisconnected(viewerId, refreshHostState);
    };
    auto turn = cleanups_.runInTurn(std::move(operation));
    co_await std::move(turn);
}

QCoro::Task<> HostWebRtcTransport::performWebRtcViewerDisconnected(QString viewerId, bool refreshHostState) {
    if (registry_->webRtcViewerId() != viewerId) co_return;
    qCInfo(hostServiceLog).noquote() << QStringLiteral("Cleaning up WebRTC viewer %1...").arg(viewerId);
    // Keys the ledger still holds are let go here, because the departed viewer can no longer send
    // their release.
    for (const int scanCode : keyLedger_.drain()) inputQueue_.injectKey(0, scanCode, false);
    const bool ownsFiles = fileOwner_ == viewerId;
    const bool ownsClipboard = dataOwner_ == viewerId;

    registry_->releaseWebRtcOwner(viewerId);
    std::vector<std::shared_ptr<webrtc::DataChannel>> channels{std::exchange(reliableInputChannel_, nullptr),
                                                               std::exchange(realtimeInputChannel_, nullptr)};
    std::array<std::shared_ptr<webrtc::PeerConnection>, 2> companions;
    // Only companions this viewer owns are taken down. If A owns the files and B leaves, A's
    // channel and peer stay as they are.
    if (ownsFiles) {
        channels.push_back(fileChannel_);
        assignChannel(HostCompanionTransport::File, nullptr);
        companions[0] = std::exchange(companion(HostCompanionTransport::File).peer, nullptr);
        fileOwner_.reset();
        companion(HostCompanionTransport::File).candidates.reset();
    }
    if (ownsClipboard) {
        channels.push_back(std::exchange(companion(HostCompanionTransport::Data).channel, nullptr));
        companions[1] = std::exchange(companion(HostCompanionTransport::Data).peer, nullptr);
        // The clipboard loses its channel before the group below closes it.
        if (handlers_.clipboardChannel) handlers_.clipboardChannel(nullptr);
        dataOwner_.reset();
        companion(HostCompanionTransport::Data).candidates.reset();
    }
    std::shared_ptr<webrtc::MediaStream> stream = std::exchange(capturedStream_, nullptr);
    capturedSource_.reset();
    // Back to the starting rate, because the next quality request compares its own rate with this
    // value to decide on a recapture.
    captureFrameRate_ = kStartingCaptureFrameRate;
    captureWidth_.reset();
    captureHeight_.reset();
    confirmedQualityRequest_.reset();
    // Requests still queued carry this generation and are refused at the gate when their turn
    // comes.
    qualityGate_.retire(qualityGate_.generation());
    std::shared_ptr<webrtc::PeerConnection> peer = std::exchange(peer_, nullptr);
    peerConnected_ = false;
    const std::optional<WebRtcSessionToken> peerToken = std::exchange(peerToken_, std::nullopt);
    const std::int64_t generation = lifecycle_->lifecycleGeneration();
    cleanupGeneration_ = generation;
    // The watchdog may be running under the peer's token or, before the offer, under that of the
    // startup, so both are cancelled by their exact identity.
    if (const auto session = sessionOf(viewerId)) {
        if (peer && peerToken) watchdog_.cancelExact({viewerId, *session, generation, *peerToken});
        if (startup_ && startup_->viewerId == viewerId && startup_->sessionId == *session) {
            watchdog_.cancelExact({viewerId, *session, generation, startup_->token});
            // Only the member is dropped. Callers already waiting hold the flight themselves, and
            // runStart still wakes them.
            startFlight_.reset();
            startup_.reset();
        }
    }
    answerApplied_ = false;
    capabilitiesSent_ = false;
    mainCandidates_.reset();
    registry_->settleDepartedWebRtcViewer(viewerId);

    auto group =
        cleanupGroup(std::move(stream), std::move(companions), std::move(channels), ownsFiles, std::move(peer));
    auto supervised = cleanups_.superviseGroup(std::move(group));
    co_await std::move(supervised);
    if (refreshHostState && !cleanups_.stalled()) registry_->refreshHostViewerState();
}

// Owns everything it closes through its parameters, so it does not need the members, which may
// already serve the next viewer. A track or stream that throws is logged, and the remaining closes
// still run.
QCoro::Task<> HostWebRtcTransport::cleanupGroup(std::shared_ptr<webrtc::MediaStream> stream,
                                                std::array<std::shared_ptr<webrtc::PeerConnection>, 2> companions,
                                                std::vector<std::shared_ptr<webrtc::DataChannel>> channels,
                                                bool ownedFiles, std::shared_ptr<webrtc::PeerConnection> peer) {
    if (stream) {
        // Walks over a copy, so a change to the stream's own list during stop() cannot disturb the
        // loop.
        for (const auto& track : std::vector(stream->tracks())) {
            try {
                track->stop();
            } catch (const std::exception& error) {
                qCWarning(hostServiceLog).noquote()
                    << QStringLiteral("Failed to stop a local media track: %1").arg(QString::fromUtf8(error.what()));
            }
        }
        try {
            stream->dispose();
        } catch (const std::exception& error) {
            qCWarning(hostServiceLog).noquote()
                << QStringLiteral("Failed to dispose the local media stream: %1").arg(QString::fromUtf8(error.what()));
        }
    }
    for (const auto& channel : channels) {
        if (channel) channel->close();
    }
    // Started together, so that one slow close does not hold up the others.
    auto fileCompanion = closeAndDisposePeerConnection(companions[0], QStringLiteral("companion"));
    auto dataCompanion = closeAndDisposePeerConnection(companions[1], QStringLiteral("companion"));
    auto main = closeAndDisposePeerConnection(std::move(peer), QStringLiteral("WebRTC"));
    // Runs while the peers are closing. Its exceptions are caught here so that the three closes
    // are still awaited.
    if (ownedFiles && handlers_.abortFileTransfers) {
        try {
            auto aborting = handlers_.abortFileTransfers();
            co_await std::move(aborting);
        } catch (...) {
            qCWarning(hostServiceLog).noquote() << QStringLiteral("Failed to abort one or more active uploads: ") +
                                                       describeFailure(std::current_exception());
        }
    }
    co_await std::move(fileCompanion);
    co_await std::move(dataCompanion);
    co_await std::move(main);
}

QCoro::Task<> HostWebRtcTransport::closeAndDisposePeerConnection(std::shared_ptr<webrtc::PeerConnection> peer,
                                                                 QString label) {
    // An empty companion slot ends here, so the callers need not test for it.
    if (!peer) co_return;
    // One shared cell serves both steps: the close reads the peer from it and the dispose step
    // empties it, which drops this reference even if the close function is still kept somewhere.
    const auto held = std::make_shared<std::shared_ptr<webrtc::PeerConnection>>(peer);
    std::function<QCoro::Task<>()> close = [held, closePeer = closePeer_] {
        return closePeerConnection(*held, closePeer);
    };
    auto closing =
        cleanups_.closeAndDispose(std::move(peer), std::move(label), std::move(close), [held] { held->reset(); });
    co_await std::move(closing);
}

// The channel is closed before the first wait, so a caller that drops the task still has it closed
// on return.
QCoro::Task<> HostWebRtcTransport::closePeerTransport(std::shared_ptr<webrtc::DataChannel> channel, QString label,
                                                      std::shared_ptr<webrtc::PeerConnection> peer) {
    // A channel's close does not wait on its peer.
    if (channel) channel->close();
    auto closing = closeAndDisposePeerConnection(std::move(peer), std::move(label));
    co_await std::move(closing);
}

}  // namespace lumaris::app
