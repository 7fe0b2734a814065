/*
 * Moves encoded frames from arrival to the decoder and turns its results into progress reports or
 * recovery. A frame passes the codec, order and key-frame checks in admit, waits in the queue, and
 * is sent by pump; each finished submission settles its result and pumps again, which keeps the
 * flow going. A loss raises the awaiting-key-frame flag, and predicted frames are then refused
 * until replaceQueueWith accepts a key frame. The in-flight count and the drain event tie this to
 * disposal, which waits for the last submission to finish.
 */
#include "gamestream/gamestream_video_adapter.hpp"

#include "core/task_start.hpp"
#include "gamestream/gamestream_listener.hpp"

namespace lumaris::app {
namespace {

using Phase = GameStreamVideoAdapterPhase;

}  // namespace

void GameStreamVideoAdapter::admit(GsVideoFrame frame) {
    if (!isReady() || !state_.surface) return;
    if (!state_.surface->supports(frame.codec)) {
        ++droppedFrames_;
        requireKeyframe(QStringLiteral("unsupported codec ") + wireName(frame.codec));
        return failClosed(QStringLiteral("Native decoder does not support ") + displayName(frame.codec));
    }
    const std::uint32_t index = frame.frameIndex;
    if (lastFrameIndex_) {
        // Unsigned subtraction survives index wrap-around: from 0xFFFFFFFF to 0 the distance is 1.
        // A step back from 10 to 9 gives 0xFFFFFFFF, which lies in the upper half and counts as
        // old.
        const std::uint32_t distance = index - *lastFrameIndex_;
        if (distance == 0 || distance >= 0x8000'0000u) {
            ++droppedFrames_;
            return;
        }
        // A key frame needs no earlier picture, so a gap before it does no harm.
        if (distance > 1 && !frame.isKeyframe) {
            const std::uint32_t last = *lastFrameIndex_;
            // Moves past the gap, so after 10 and then 13, frame 14 is not reported as another
            // gap; it is still refused as a predicted frame.
            lastFrameIndex_ = index;
            ++droppedFrames_;
            return requireKeyframe(QStringLiteral("encoded frame index gap %1->%2").arg(last).arg(index));
        }
    }
    lastFrameIndex_ = index;

    if (!decoderHasPublished_ && inFlight_ > 0) {
        // Until the decoder shows its first picture, only a newer key frame may wait.
        if (!frame.isKeyframe) {
            ++droppedFrames_;
            coldStartDrop_ = true;
            return;
        }
        // No pump here: the submission in flight pumps when it finishes, and the key frame goes
        // out then.
        replaceQueueWith(std::move(frame));
        return;
    }
    if (frame.isKeyframe) {
        replaceQueueWith(std::move(frame));
        return pump();
    }
    if (awaitingKeyframe_) {
        ++droppedFrames_;
        return requireKeyframe(QStringLiteral("P-frame arrived while awaiting an IDR"));
    }
    if (pending_.size() >= kMaxPendingFrames || pendingBytes_ + std::size_t(frame.data.size()) > kMaxPendingBytes) {
        // The queued frames and the new one are all lost: with 48 waiting, 49 are counted.
        // Dropping just some would leave later frames without their references.
        droppedFrames_ += std::int64_t(pending_.size()) + 1;
        clearQueue();
        notifySustainedBackpressure();
        requireKeyframe(
            QStringLiteral("adapter queue overflow (active=%1, queued=%2)").arg(inFlight_).arg(kMaxPendingFrames));
        return pump();
    }
    pendingBytes_ += std::size_t(frame.data.size());
    pending_.push_back(std::move(frame));
    pump();
}

void GameStreamVideoAdapter::replaceQueueWith(GsVideoFrame keyframe) {
    // Frames still waiting are obsolete once a key frame arrives, so they count as dropped.
    droppedFrames_ += std::int64_t(pending_.size());
    clearQueue();
    awaitingKeyframe_ = false;
    // Allows the next loss to send a new request.
    keyframeRequested_ = false;
    pendingBytes_ = std::size_t(keyframe.data.size());
    pending_.push_back(std::move(keyframe));
}

void GameStreamVideoAdapter::clearQueue() {
    pending_.clear();
    pendingBytes_ = 0;
}

void GameStreamVideoAdapter::pump() {
    // Submissions still finish after a failure or disposal, and the drain event must be set for
    // them too.
    if (!isReady()) return checkIdle();
    // The first submission ignores the decoder's own count, because results are what refresh it; a
    // stale high value could otherwise block the queue. With 3 in flight and 5 outstanding the sum
    // is 8, so the loop stops.
    while (inFlight_ < kMaxInFlight && !pending_.empty() &&
           (inFlight_ == 0 || inFlight_ + nativeOutstanding_ < kMaxDecoderUnits)) {
        GsVideoFrame frame = std::move(pending_.front());
        pending_.pop_front();
        const auto length = std::size_t(frame.data.size());
        // Clamped at zero, since an unsigned subtraction below it would wrap to a huge size and
        // look like an overflow.
        pendingBytes_ = pending_.empty() || pendingBytes_ < length ? 0 : pendingBytes_ - length;
        const bool display = decideShown(frame);
        // Counted before the call, because submit starts at once and may finish, and decrement,
        // before it returns.
        ++inFlight_;
        if (!drained_) drained_ = std::make_shared<AsyncEvent>();
        submit(std::move(frame), display);
    }
    checkIdle();
}

bool GameStreamVideoAdapter::decideShown(const GsVideoFrame& frame) {
    // The frame itself is already off the queue and not yet in flight. With 2 queued, 1 in flight
    // and 0 outstanding the backlog is 3, so a predicted frame is hidden and the next one is
    // shown.
    const std::int64_t backlog = std::int64_t(pending_.size()) + inFlight_ + nativeOutstanding_;
    // At most one hidden frame in a row, so the picture keeps moving while the decoder catches up.
    if (frame.isKeyframe || backlog < kHiddenBacklog || hiddenInARow_ > 0) {
        hiddenInARow_ = 0;
        return true;
    }
    ++hiddenInARow_;
    return false;
}

QCoro::Task<> GameStreamVideoAdapter::submit(GsVideoFrame frame, bool display) {
    const auto self = shared_from_this();
    // Read now, because the frame is moved into the back-end below.
    const std::uint32_t frameIndex = frame.frameIndex;
    notifyListener(callbacks_.onFrameSubmitted, frame);
    const auto result = co_await backend_->submit(std::move(frame), display);
    if (!result) {
        clearQueue();
        ++droppedFrames_;
        requireKeyframe(QStringLiteral("native submission failed: ") + result.error().message);
        if (state_.phase != Phase::disposed) setState({Phase::failed, std::nullopt, result.error().message});
        co_await disposeBackend();
    } else {
        nativeOutstanding_ = result->telemetry.nativeOutstandingUnits;
        notifyListener(callbacks_.onFrameTelemetry, result->telemetry);
        // A result that arrives after failure or disposal still updates telemetry, but must not
        // ask for key frames or report pictures.
        if (isReady()) settleSubmission(*result, frameIndex);
    }
    // Comes last on both paths, so a failed submission counts as in flight until the wait for
    // disposal has ended.
    --inFlight_;
    pump();
}

void GameStreamVideoAdapter::settleSubmission(const GameStreamVideoSubmitResult& result, std::uint32_t frameIndex) {
    const GameStreamVideoTelemetry& telemetry = result.telemetry;
    if (telemetry.requiresKeyframe) {
        // The submitted frame is lost along with the queue: 5 waiting makes 6 dropped.
        droppedFrames_ += 1 + std::int64_t(pending_.size());
        clearQueue();
        coldStartDrop_ = false;
        // The decoder's count is compared with the last one seen, so an unchanged total is not
        // reported as new backpressure.
        if (telemetry.backpressureRejections > lastBackpressureCount_) {
            lastBackpressureCount_ = telemetry.backpressureRejections;
            notifySustainedBackpressure();
        }
        return requireKeyframe(QStringLiteral("native decoder requested recovery (backpressure=%1, recoveries=%2)")
                                   .arg(telemetry.backpressureRejections)
                                   .arg(telemetry.deviceRecoveries));
    }
    if (telemetry.framePublished) {
        decoderHasPublished_ = true;
        reportOutputSize(result.outputSize);
    }
    reportPresented(frameIndex, telemetry);
    if (coldStartDrop_) {
        coldStartDrop_ = false;
        // A waiting key frame restarts decoding by itself. Otherwise the next predicted frame
        // would refer to those dropped before the first picture, so a new key frame is needed.
        if (pending_.empty() || !pending_.front().isKeyframe) {
            droppedFrames_ += std::int64_t(pending_.size());
            clearQueue();
            requireKeyframe(QStringLiteral("cold-start reference frames were discarded"));
        }
    }
}

void GameStreamVideoAdapter::reportOutputSize(const std::optional<GameStreamVideoOutputSize>& size) {
    if (!size || size == lastOutputSize_) return;
    lastOutputSize_ = size;
    notifyListener(callbacks_.onOutputDimensions, size->width, size->height);
}

void GameStreamVideoAdapter::reportPresented(std::uint32_t frameIndex, const GameStreamVideoTelemetry& telemetry) {
    std::int64_t presented = 0;
    if (telemetry.framesRendered > 0) {
        // One result may cover several pictures. If the total goes from 10 to 13 at frame 40, the
        // loop reports 38, 39 and 40; a total that falls reports none and becomes the new
        // baseline.
        presented = std::max<std::int64_t>(0, telemetry.framesRendered - lastFramesRendered_);
        lastFramesRendered_ = telemetry.framesRendered;
    } else {
        presented = telemetry.framePublished ? 1 : 0;
    }
    for (std::int64_t back = presented - 1; back >= 0; --back) {
        notifyListener(callbacks_.onFrameDecoded, static_cast<std::uint32_t>(frameIndex - std::uint32_t(back)));
    }
}

void GameStreamVideoAdapter::requireKeyframe(const QString& reason) {
    // Set even when a request is already pending, so predicted frames are refused after every loss
    // while just one request is sent.
    awaitingKeyframe_ = true;
    if (keyframeRequested_) return;
    // Set before the callback, so a loss reported from inside it does not ask again.
    keyframeRequested_ = true;
    ++keyframeRequests_;
    if (!callbacks_.onKeyframeRequired) return;
    try {
        callbacks_.onKeyframeRequired(reason);
    } catch (...) {
        failClosed(QStringLiteral("Failed to request an IDR frame: ") + describeFailure(std::current_exception()));
    }
}

void GameStreamVideoAdapter::notifySustainedBackpressure() {
    const auto now = clock_.steadyNow();
    if (lastBackpressureNotification_ && now - *lastBackpressureNotification_ < kBackpressureNotificationInterval) {
        return;
    }
    // Suppressed calls leave this time alone, so the interval runs from the last notification
    // sent.
    lastBackpressureNotification_ = now;
    notifyListener(callbacks_.onSustainedBackpressure);
}

void GameStreamVideoAdapter::checkIdle() {
    if (inFlight_ > 0 || !pending_.empty() || !drained_) return;
    // The member is emptied before waiters wake, so a later submission creates a fresh event
    // instead of reusing one already set.
    std::exchange(drained_, nullptr)->set();
}

}  // namespace lumaris::app
