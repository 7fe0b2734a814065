/*
 * Runs the recurring work of a live session on self-rearming timers: statistics polls, keepalive
 * messages and memory logging. Each statistics tick notes the peer and its generation, then a
 * coroutine awaits the WebRTC report and hands it on only if that peer is still the current one.
 * The report feeds media readiness, the quality samples and the published state. Memory logging
 * starts separately and compares each reading with the one stored before it.
 */
#include "session/deadline.hpp"
#include "session/main_peer_connection_count.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"
#include "session/resident_memory.hpp"

// The statistics of a connected transport, polled every second, and the periodic messages and
// diagnostics that run beside them.
namespace lumaris::app {

// Starts from empty samples and an empty loss meter, so that counters of an earlier transport do
// not enter the first loss figure of this one.
void RemoteSessionNotifier::startStatsCollection() {
    statsTimer_.reset();
    quality_->resetSamples();
    lossMeter_.reset();
    statsTimer_ = clock_.startTimer(kStatsPeriod, [this] { onStatsTick(); });
    keepaliveTimer_ = clock_.startTimer(kKeepalivePeriod, [this] { sendKeepalive(); });
    startClipboardSync();
}

void RemoteSessionNotifier::onStatsTick() {
    // Armed before the peer check, so a tick that finds no peer still leads to the next one.
    statsTimer_ = clock_.startTimer(kStatsPeriod, [this] { onStatsTick(); });
    if (!peer_) return;
    // Generation and peer are taken now, so the task polls the peer of this tick whenever the gate
    // runs it.
    const std::int64_t generation = lifecycle_.generation();
    tracker_.track(statsGate_.run(
        [this, generation, peer = peer_]() -> QCoro::Task<> { return tracker_.track(pollStats(generation, peer)); }));
}

QCoro::Task<> RemoteSessionNotifier::pollStats(std::int64_t generation, PeerHandle peer) {
    // Kept in the coroutine's own frame, so after the wait it can tell whether the notifier still
    // exists without touching `this`.
    const Lifetime lifetime = lifetime_;
    if (polls_.isRegistered(generation)) co_return;
    const QFuture<webrtc::StatsResult> request = peer->getStats();
    // Registers the request itself, not the time-limited wait below; while it is registered,
    // further polls of this generation return at once.
    polls_.start(generation, QFuture<void>(request));
    const auto report = co_await awaitWithin(clock_, request, kStatsPollLimit);
    if (lifetime.expired()) co_return;
    // An empty `report` means the time limit passed; a filled one may still hold WebRTC's own
    // error.
    if (!report || !*report) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Failed to collect stats: ") +
                   (report ? QString::fromStdString(report->error().message()) : QStringLiteral("timed out"));
        co_return;
    }
    // The session may have moved to another peer during the wait; a late report is then dropped.
    if (isCurrentPeer(generation, peer.get())) consumeWebRtcStats(**report, generation, peer.get());
}

void RemoteSessionNotifier::consumeWebRtcStats(const webrtc::StatsReport& report, std::int64_t generation,
                                               const webrtc::PeerConnection* peer) {
    const WebRtcStatsSample sample = readWebRtcStatsSample(report);
    const WebRtcInboundVideo video = sample.video.value_or(WebRtcInboundVideo{});
    SessionStats stats{.codec = composeCodecLabel(sample.codecName, video.decoderImplementation),
                       .hostSummary = state_.stats.hostSummary,
                       .route = sample.route};
    // Without a frame size the resolution text stays empty, while `remoteFrameSize_` keeps its
    // last value.
    if (video.frameWidth > 0 && video.frameHeight > 0) {
        remoteFrameSize_ = QSizeF(video.frameWidth, video.frameHeight);
        stats.resolution = QStringLiteral("%1x%2").arg(video.frameWidth).arg(video.frameHeight);
    }
    if (sample.video && readiness_.observeFrameCounters(generation, video.framesDecoded, video.framesReceived)) {
        publishMediaReady(generation, peer, QStringLiteral("inbound RTP stats"));
    }
    const double loss = lossMeter_.observe(video.packetsLost, video.packetsReceived);
    quality_->observeSample(loss, video.jitterMs, sample.roundTripMs);
    updateStats(std::move(stats));
}

void RemoteSessionNotifier::sendKeepalive() {
    // Armed before the guards, so a blocked session or an absent channel skips one message and not
    // the whole chain.
    keepaliveTimer_ = clock_.startTimer(kKeepalivePeriod, [this] { sendKeepalive(); });
    if (sessionWorkBlocked() || !inputChannel_) return;
    if (const auto sent = inputChannel_->send(R"({"type":"keepalive"})"); !sent) {
        qCDebug(remoteSessionLog).noquote()
            << QStringLiteral("Keepalive send failed: ") + QString::fromStdString(sent.error().message());
    }
}

void RemoteSessionNotifier::startMemoryDiagnostics() {
    if (memoryTimer_) return;
    residentMiB_ = residentMemoryMiB();
    memoryTimer_ = clock_.startTimer(kMemoryPeriod, [this] { logMemory(); });
}

void RemoteSessionNotifier::logMemory() {
    memoryTimer_ = clock_.startTimer(kMemoryPeriod, [this] { logMemory(); });
    const auto current = residentMemoryMiB();
    if (!current) return;
    // If the first reading failed there is no baseline; the current value stands in, which gives
    // zero growth and a plain line.
    const MemoryDiagnostic diagnostic = describeMemoryGrowth(residentMiB_.value_or(*current), *current,
                                                             createdMainPeerConnections(), statusName(state_.status));
    residentMiB_ = current;
    if (diagnostic.warning) {
        qCWarning(remoteSessionLog).noquote() << diagnostic.line;
    } else {
        qCInfo(remoteSessionLog).noquote() << diagnostic.line;
    }
}

}  // namespace lumaris::app
