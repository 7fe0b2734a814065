/*
 * Moves a session's video from its own socket to a separate receiver, then feeds what that
 * receiver reports back into the session. handOffVideo picks the configured native backend if
 * there is one, otherwise a receive worker, and wires its callbacks into the same counters,
 * statistics window and key-frame logic. Worker frames pass on to the decoder here, while the
 * native path delivers only counter snapshots. Every wired callback first asks isCurrent, so
 * reports for a superseded session change nothing. stopVideoReceivers ends whichever receiver is
 * active.
 */
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/gamestream_video_frame_delivery.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"

namespace lumaris::app {
namespace {

// The constructor copies the bytes, so the result does not depend on the key's lifetime and has to
// be wiped separately.
QByteArray keyBytes(const GameStreamKey& key) {
    return QByteArray(reinterpret_cast<const char*>(key.span().data()), qsizetype(key.span().size()));
}

// The receiver names its stream by a 32-bit session id; anything else is left out.
std::optional<std::uint32_t> nativeSessionId(const std::optional<qint64>& sessionId) {
    // 4294967295 still passes; 4294967296 would wrap to 0 in the cast below and name another
    // stream.
    if (!sessionId || *sessionId < 0 || *sessionId > 0xFFFF'FFFFLL) return std::nullopt;
    return std::uint32_t(*sessionId);
}

// Built outside the coroutine: g++ 12 mishandles such temporaries in a coroutine frame.
GameStreamNativeReceiverStart nativeReceiverStart(const GameStreamSessionKeys& keys, GsVideoCodec codec,
                                                  const GameStreamCommittedTarget& target,
                                                  const std::optional<qint64>& sessionId) {
    return {.codec = codec,
            .hostIp = target.host.toString(),
            .hostPort = target.videoPort,
            .iv = keyBytes(keys.iv),
            .sessionId = nativeSessionId(sessionId),
            .videoKey = keyBytes(keys.sessionKey)};
}

// The crypto factory is handed over uncalled, because the worker has to call it on its own thread.
GameStreamVideoReceiverInit workerInit(const GameStreamSessionKeys& keys, const GameStreamCommittedTarget& target,
                                       const std::optional<qint64>& sessionId, GameStreamWorkerCryptoFactory crypto,
                                       GameStreamMicrosecondClock microseconds) {
    return {.videoKey = keys.sessionKey,
            .iv = keys.iv,
            .host = target.host.toString(),
            .videoPort = target.videoPort,
            .sessionId = sessionId,
            .crypto = std::move(crypto),
            .microseconds = std::move(microseconds)};
}

}  // namespace

void GameStreamMediaSession::setNativeVideoReceiver(std::shared_ptr<MethodChannelNativeVideoBackend> receiver) {
    // Takes effect at the next handOffVideo; a receiver already running stays in nativeActive_.
    // Null selects the worker path.
    nativeConfigured_ = std::move(receiver);
}

QCoro::Task<std::expected<void, GameStreamError>> GameStreamMediaSession::handOffVideo(
    std::int64_t generation, GameStreamSessionKeys keys, GsVideoCodec codec, std::optional<qint64> sessionId,
    std::function<bool()> isCurrent) {
    // The session may be destroyed while the coroutine is suspended; this lets it find out before
    // touching a member.
    const std::weak_ptr<int> lifetime = lifetime_;
    // path_.committed must be set by now. The copy keeps the target steady across the suspensions
    // below.
    const GameStreamCommittedTarget target = *path_.committed;
    if (const auto native = nativeConfigured_) {
        // Set before the wiring and the start, since the snapshot callback ignores any receiver
        // other than nativeActive_ and snapshots may come before the start returns.
        nativeActive_ = native;
        wireNativeVideoReceiver(native, isCurrent);
        GameStreamNativeReceiverStart start = nativeReceiverStart(keys, codec, target, sessionId);
        const auto started = co_await native->startNativeReceiver(start);
        // Overwrites the key bytes held by start ahead of all the returns below, so it happens
        // whether the start succeeded, failed or was overtaken.
        start.videoKey.fill('\0');
        start.iv.fill('\0');
        // Checked before the start's own result: an overtaken hand-off stops the receiver and
        // reports success, even if the start had failed.
        if (!isCurrent()) {
            co_await native->stopNativeReceiver();
            if (!lifetime.expired()) closeSocketsOf(generation);
            co_return {};
        }
        // Leaves before the reset at the end, so the session's own video socket stays open on
        // failure.
        if (!started) co_return std::unexpected(started.error());
        // Tracked rather than awaited, so the hand-off does not wait for the refresh.
        work_->track(refreshNativeVideoReturnPath(target.host, native, isCurrent));
    } else {
        // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
        auto starting =
            GameStreamVideoReceiver::start(clock_, workerInit(keys, target, sessionId, workerCrypto_, handoffClock_));
        std::shared_ptr<GameStreamVideoReceiver> receiver = co_await std::move(starting);
        // Without a worker the session goes on reading video on its own socket; a session that moved
        // on meanwhile lets the worker go.
        if (!receiver || !isCurrent()) co_return {};
        videoReceiver_ = std::move(receiver);
        wireVideoReceiver(*videoReceiver_, isCurrent);
        work_->track(refreshVideoReceiverReturnPath(target.host, videoReceiver_, isCurrent));
    }
    // Reached only when a receiver has taken over, which makes the session's own video socket
    // redundant.
    sockets_.video.reset();
    co_return {};
}

void GameStreamMediaSession::wireVideoReceiver(GameStreamVideoReceiver& receiver,
                                               const std::function<bool()>& isCurrent) {
    receiver.onLog = [isCurrent](const QString& text) {
        if (isCurrent()) qCInfo(gameStreamSessionLog).noquote() << text;
    };
    receiver.onIdr = [this, isCurrent](const QString& reason) {
        if (isCurrent()) work_->track(requestIdr(reason));
    };
    // The age is recorded for stale frames too; a stale one also counts as both a drop and a
    // back-pressure event.
    receiver.onHandoffAge = [this, isCurrent](std::chrono::microseconds age, bool stale) {
        if (!isCurrent()) return;
        GameStreamStatsWindow& window = quality_.statsWindow();
        window.recordHandoff(age);
        if (!stale) return;
        ++window.handoffDrops;
        ++window.backPressureEvents;
    };
    receiver.onStats = [this, isCurrent](const GameStreamVideoWorkerStats& stats) {
        if (isCurrent()) receiveWorkerStats(stats);
    };
    receiver.onFrame = [this, isCurrent](const QByteArray& bytes, std::uint32_t frameIndex, std::uint32_t timestamp,
                                         bool isKeyframe, std::uint32_t packetCount) {
        if (!isCurrent()) return;
        // assembledAtUs keeps its default of 0, as the hand-off's age is reported separately
        // through onHandoffAge.
        receiveWorkerFrame({.bytes = bytes,
                            .frameIndex = frameIndex,
                            .timestamp = timestamp,
                            .isKeyframe = isKeyframe,
                            .packetCount = packetCount});
    };
}

void GameStreamMediaSession::receiveWorkerFrame(GameStreamVideoHandoffFrame frame) {
    // An arrived key frame makes a deferred request for one pointless.
    if (frame.isKeyframe) idr_.cancelDeferred();
    // Counted before delivery, so a frame that is dropped for want of a codec or handler still
    // counts as received.
    ++quality_.statsWindow().receivedFrames;
    deliverGameStreamVideoFrame(videoCodec_, videoHandler_, videoStatistics_, std::move(frame), true);
}

// The values are increases since the worker's previous message, so they are added, not assigned.
// Received frames are missing here because receiveWorkerFrame counts them singly.
void GameStreamMediaSession::receiveWorkerStats(const GameStreamVideoWorkerStats& stats) {
    counters_.packetsReceived += stats.packetsReceived;
    counters_.packetsLost += stats.packetsLost;
    videoStatistics_.framesDiscarded += stats.framesDiscarded;
    videoStatistics_.videoDatagrams += stats.videoDatagrams;
    videoStatistics_.decryptionFailures += stats.decryptionFailures;
    GameStreamStatsWindow& window = quality_.statsWindow();
    window.parityRepairs += stats.parityRepairs;
    window.incompleteFrames += stats.framesDiscarded;
    window.handoffDrops += stats.handoffDrops;
    window.backPressureEvents += stats.handoffDrops;
    if (stats.decryptionFailures > 0) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral(
                   "GameStream video isolate rejected %1 encrypted datagram(s) in the last second (total=%2)")
                   .arg(stats.decryptionFailures)
                   .arg(videoStatistics_.decryptionFailures);
    }
}

void GameStreamMediaSession::wireNativeVideoReceiver(const std::shared_ptr<MethodChannelNativeVideoBackend>& receiver,
                                                     const std::function<bool()>& isCurrent) {
    // A new receiver's first snapshot must not be measured against the counters of an earlier one.
    nativePrevious_.reset();
    // The callback is stored in the receiver itself, so capturing a shared_ptr would form a cycle
    // that keeps it alive.
    const std::weak_ptr<MethodChannelNativeVideoBackend> weak = receiver;
    receiver->onNativeSnapshot =
        [this, isCurrent, weak](const GameStreamNativeVideoSnapshot& snapshot) -> std::expected<void, GameStreamError> {
        if (!isCurrent() || weak.lock() != nativeActive_) return {};
        return receiveNativeSnapshot(snapshot);
    };
}

std::expected<void, GameStreamError> GameStreamMediaSession::receiveNativeSnapshot(
    const GameStreamNativeVideoSnapshot& snapshot) {
    // Counters that went back leave nothing to measure later snapshots against: the native path
    // fails, rather than having every later snapshot, key-frame requests included, refused.
    const auto delta = snapshot.deltaFrom(nativePrevious_);
    // Returns before any counter or nativePrevious_ has changed.
    if (!delta) return std::unexpected(delta.error());
    // The name must be one of kCounterNames; an unknown one would find end() and index past the
    // listed counters.
    const auto increase = [&delta](std::string_view name) {
        const auto& names = GameStreamNativeVideoSnapshot::kCounterNames;
        return (*delta)[std::size_t(std::ranges::find(names, name) - names.begin())];
    };
    const bool first = !nativePrevious_;
    // A negative index means no key frame yet. After the first snapshot only a change counts: 120
    // then 120 is nothing new, 120 then 180 is. This has to be worked out before nativePrevious_
    // is overwritten below.
    const bool keyframeArrived = snapshot.lastKeyframeIndex() >= 0 &&
                                 (first || snapshot.lastKeyframeIndex() != nativePrevious_->lastKeyframeIndex());
    nativePrevious_ = snapshot;

    counters_.packetsReceived += increase("packetsReceived");
    counters_.packetsLost += increase("packetsLost");
    videoStatistics_.framesDiscarded += increase("incompleteFrames");
    videoStatistics_.videoDatagrams += increase("datagramsSeen");
    videoStatistics_.decryptionFailures += increase("decryptFailures");
    videoStatistics_.framesAssembled += increase("framesReceived");
    GameStreamStatsWindow& window = quality_.statsWindow();
    window.parityRepairs += increase("fecRecovered");
    window.handoffDrops += increase("droppedFrames");
    window.backPressureEvents += increase("droppedFrames");
    window.receivedFrames += increase("framesReceived");
    if (keyframeArrived) idr_.cancelDeferred();
    // Comes after cancelDeferred, so that a snapshot carrying both a key frame and a new request
    // does not cancel that request. However far idrSerial rose, one request is made.
    if (increase("idrSerial") > 0) work_->track(requestIdr(QStringLiteral("native video receiver reference recovery")));
    if (first) qCInfo(gameStreamSessionLog) << "GameStream video transport: native UDP/FEC/decoder";
    return {};
}

// requiredForStream matters only to the native receiver; without an active receiver nothing is
// sent.
void GameStreamMediaSession::punchVideoReceivers(bool requiredForStream) {
    if (videoReceiver_) videoReceiver_->punch();
    if (nativeActive_) work_->track(nativeActive_->punchNativeReceiver(requiredForStream));
}

QCoro::Task<> GameStreamMediaSession::stopVideoReceivers() {
    if (auto receiver = std::move(videoReceiver_)) receiver->stop();
    // Moving the pointer out empties the member before the suspension, so a second stop or a punch
    // meanwhile finds no receiver, while the local keeps the backend alive until it has stopped.
    if (auto native = std::move(nativeActive_)) {
        // Cleared before the await, so no snapshot reaches the session while the receiver is
        // stopping.
        native->onNativeSnapshot = nullptr;
        co_await native->stopNativeReceiver();
    }
}

}  // namespace lumaris::app
