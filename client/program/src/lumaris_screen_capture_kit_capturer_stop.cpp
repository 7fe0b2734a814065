/*
 * Shuts capture down and retires its stream. stopCapture invalidates all pending work under
 * mutex_, takes the stream out of stream_ and hands it to retireStream, which needs a stop token
 * from health before it may stop the stream. The stop handler then races a timer, and the winner
 * settles the token, removes the output and calls `done`.
 */
#include "lumaris_capture_errors.hpp"
#include "lumaris_capture_log.hpp"
#include "lumaris_screen_capture_kit_capturer.hpp"

namespace lumaris::program {

void LumarisScreenCaptureKitCapturer::stopCapture(std::function<void()> completion) {
    SharedStream stream;
    std::uint64_t discoveryToken = 0;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // A new generation makes discovery and start answers still under way stale, so they cannot
        // publish a stream after the stop.
        ++captureGeneration_;
        recoveryPending_ = recoveryInFlight_ = recoveryAwaitingFirstFrame_ = false;
        recoveryDiscoveryGate_.clearActive();
        stream = std::move(stream_);
        // The token is taken only when no stream was published; a published stream carries its own
        // and settles it through retireStream.
        if (!stream) discoveryToken = std::exchange(healthToken_, 0);
    }
    removeWakeObservers();
    resolveStartup(lumarisCaptureError(lumaris_capture_error::kStopped));
    if (stream) {
        // The completion runs whether the stream stopped or timed out, because the flag is
        // ignored.
        retireStream(stream, true, [completion = std::move(completion)](bool) {
            if (completion) completion();
        });
        return;
    }
    if (discoveryToken != 0) {
        // The discovery may still hang in the system; unless it answered meanwhile (and the
        // breaker let go of its token), it counts against capture health.
        environment_.utilityQueue->after(kRecoveryStepTimeout, [health = environment_.health, discoveryToken] {
            health->reportFailure(discoveryToken, capture_health_reason::kStartTimedOut, true);
            health->finishTransition(discoveryToken);
        });
    }
    if (completion) completion();
}

// With `stop` false, only the output is removed and `done` gets true at once, without involving
// health.
void LumarisScreenCaptureKitCapturer::retireStream(SharedStream stream, bool stop, Retired done) {
    if (!stop) {
        removeOutput(*stream);
        if (done) done(true);
        return;
    }
    auto& health = environment_.health;
    const std::uint64_t stopToken = health->beginStop(stream->token);
    // Health refused the stop for now, so the same call is repeated after kStopRetryInterval. If
    // the capturer is gone by then, the retries end with false.
    if (stopToken == 0) {
        captureQueue_->after(kStopRetryInterval, [weak = weak_from_this(), stream, done] {
            if (const auto self = weak.lock()) {
                self->retireStream(stream, true, done);
            } else if (done) {
                done(false);
            }
        });
        return;
    }
    // Whichever of the stop handler and the timer comes first retires the stream.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    // Armed before stop() is called, so a stop that never answers is still bounded. Both callbacks
    // hold health and the stream rather than the capturer, so they finish even after it is
    // destroyed. The first exchange returns false and proceeds; the second returns true and
    // leaves, so the token and `done` are settled once.
    environment_.mainQueue->after(kStopTimeout, [health, stream, stopToken, settled, done] {
        if (settled->exchange(true)) return;
        health->reportFailure(stopToken, capture_health_reason::kStopFailed, true);
        removeOutput(*stream);
        if (done) done(false);
    });
    stream->stream->stop([health, stream, stopToken, settled, done](std::optional<platform::CaptureError> error) {
        if (settled->exchange(true)) return;
        // This one error counts as a failed stop. Others are logged, but the token finishes
        // normally, and `done` gets true either way.
        if (error && isStreamError(*error, stream_error::kAttemptToStopStreamState)) {
            health->reportFailure(stopToken, capture_health_reason::kStopFailed, false);
        } else {
            health->finishTransition(stopToken);
        }
        if (error) logScreenCapture(QStringLiteral("capture stop failed: %1").arg(describeCaptureError(*error)));
        removeOutput(*stream);
        if (done) done(true);
    });
}

void LumarisScreenCaptureKitCapturer::removeOutput(const BoundStream& stream) {
    const auto error = stream.stream->remove_output(platform::StreamOutputType::Screen);
    // A kRemovingStream error is passed over in silence; other errors are logged but do not
    // interrupt the caller.
    if (error && !isStreamError(*error, stream_error::kRemovingStream)) {
        logScreenCapture(QStringLiteral("removing stream output failed: %1").arg(describeCaptureError(*error)));
    }
}

}  // namespace lumaris::program
