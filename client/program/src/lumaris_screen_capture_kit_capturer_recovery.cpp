/*
 * Brings a capture back after a wake or a retryable stream loss. Both events take the stream away
 * and mark a recovery as pending; scheduleRecoveryAttempt then starts a new stream after a growing
 * delay. Three timeouts watch the discovery, the start and the first frame of an attempt, and each
 * ends in recoveryAttemptFailed, which schedules the next attempt or gives up. A start that the
 * breaker refuses is put off without using up an attempt. The generation ties these steps to one
 * recovery, and the pending and in-flight flags, guarded by the mutex, keep two attempts from
 * being scheduled side by side.
 */
#include <cmath>

#include "lumaris_capture_errors.hpp"
#include "lumaris_capture_log.hpp"
#include "lumaris_screen_capture_kit_capturer.hpp"

namespace lumaris::program {
namespace {

using WakeKind = WakeNotificationCenter::Kind;

// Added to the breaker's remaining time so that the retry comes after the cooldown has run out,
// not right at its end.
constexpr std::chrono::milliseconds kDeferralMargin{250};

platform::CaptureError coolingDown() {
    return lumarisCaptureError(lumaris_capture_error::kCoolingDown);
}

}  // namespace

void LumarisScreenCaptureKitCapturer::handleWakeNotification(WakeKind kind) {
    const std::uint64_t now = environment_.clock->now_ns();
    std::uint64_t generation = 0;
    bool attemptInFlight = false;
    SharedStream taken;
    {
        std::lock_guard lock(mutex_);
        // A capture still starting up is left to its start-up timeout; only one that has shown a
        // picture is restarted.
        if (stopped_ || !startupResolved_ || !loggedFirstFrame_) return;
        // A recovery already under way keeps its generation and attempt count, and the debounce
        // does not apply to it. This is also how one that waited for a sleeping display goes on.
        if (recoveryPending_) {
            generation = captureGeneration_;
            attemptInFlight = recoveryInFlight_;
        } else {
            const auto debounce = static_cast<std::uint64_t>(std::chrono::nanoseconds(kWakeDebounce).count());
            // System and display wakes share this limit: after a wake recovery begun at 10 s, a
            // wake at 12 s is ignored and one at 13 s starts another.
            if (lastWakeRecoveryNs_ && now - *lastWakeRecoveryNs_ < debounce) return;
            lastWakeRecoveryNs_ = now;
            generation = ++captureGeneration_;
            recoveryPending_ = true;
            recoveryInFlight_ = recoveryAwaitingFirstFrame_ = false;
            recoveryAttempt_ = 0;
            // With the stream taken out, its late frames and errors no longer match stream_ and
            // are dropped.
            taken = std::move(stream_);
        }
    }
    logScreenCapture(QStringLiteral("%1 wake: %2 recovery generation=%3")
                         .arg(kind == WakeKind::System ? QStringLiteral("system") : QStringLiteral("display"),
                              taken ? QStringLiteral("starting") : QStringLiteral("resuming"))
                         .arg(generation));
    if (!taken) {
        // An attempt in flight includes one still waiting out its delay, so a wake does not
        // shorten that delay.
        if (!attemptInFlight) scheduleRecoveryAttempt(generation);
        return;
    }
    // The old stream is retired before a new one is scheduled. If its stop handler did not answer,
    // the recovery goes through the failure path instead of starting directly.
    retireStream(taken, true, [weak = weak_from_this(), generation](bool stopHandlerAnswered) {
        const auto self = weak.lock();
        if (!self) return;
        if (stopHandlerAnswered) {
            self->scheduleRecoveryAttempt(generation);
        } else {
            self->recoveryAttemptFailed(coolingDown(), generation);
        }
    });
}

void LumarisScreenCaptureKitCapturer::did_stop_with_error(platform::CaptureStream& stopped,
                                                          const platform::CaptureError& error) {
    SharedStream stream;
    bool awaitedRecoveryFrame = false;
    bool startupUnresolved = false;
    bool noFrameSeen = false;
    bool recoveryStarted = false;
    std::uint64_t generation = 0;
    const bool retryable = isRetryableRecoveryError(error);
    {
        std::lock_guard lock(mutex_);
        // An error from a stream that was already taken away is ignored, since whoever took it
        // decides what follows.
        if (stopped_ || !stream_ || stream_->stream.get() != &stopped) return;
        stream = std::move(stream_);
        awaitedRecoveryFrame = std::exchange(recoveryAwaitingFirstFrame_, false);
        startupUnresolved = !startupResolved_;
        noFrameSeen = !loggedFirstFrame_;
        // Recovery begins only for a capture that was delivering: start-up resolved, a picture
        // seen, no recovered stream still waiting for its first frame, and an error worth
        // retrying. In the other cases a pending recovery ends here.
        if (!startupUnresolved && !noFrameSeen && !awaitedRecoveryFrame && retryable) {
            if (!recoveryPending_) {
                ++captureGeneration_;
                recoveryPending_ = true;
                recoveryAttempt_ = 0;
            }
            generation = captureGeneration_;
            recoveryInFlight_ = false;
            recoveryStarted = true;
        } else {
            recoveryPending_ = recoveryInFlight_ = false;
        }
    }
    // The display is queried only when the error says that the capture source is missing. If it
    // sleeps, the recovery stays pending with nothing in flight, which is the state
    // handleWakeNotification resumes from.
    const bool displayAsleep = recoveryStarted && isStreamError(error, stream_error::kNoCaptureSource) &&
                               environment_.displays->is_asleep(environment_.displays->main_display());
    logScreenCapture(QStringLiteral("stream stopped unexpectedly: %1").arg(describeCaptureError(error)));

    auto& health = *environment_.health;
    if (!isWindowServerCaptureFailure(error)) {
        health.finishTransition(stream->token);
    } else if (startupUnresolved || noFrameSeen || awaitedRecoveryFrame) {
        // The stream had not proved itself, so the failure is reported under the token of its own
        // start.
        health.reportFailure(stream->token, capture_health_reason::kWindowServer, false);
    } else {
        // Frames were already flowing here, and did_output_sample has finished the transition of
        // the token, so the failure is reported under 0.
        health.reportFailure(0, capture_health_reason::kStoppedUnexpectedly, true);
    }
    // The system has already ended this stream, so it is retired without a stop.
    retireStream(stream, false, {});

    if (startupUnresolved || noFrameSeen) {
        resolveStartup(error);
    } else if (recoveryStarted && !displayAsleep) {
        scheduleRecoveryAttempt(generation);
    } else if (displayAsleep) {
        logScreenCapture(QStringLiteral("display is asleep; recovery is waiting for wake notification"));
    } else if (!retryable) {
        logScreenCapture(QStringLiteral("stream error is not retryable; recovery was not started"));
    }
}

void LumarisScreenCaptureKitCapturer::scheduleRecoveryAttempt(std::uint64_t generation) {
    std::int64_t attempt = 0;
    bool exhausted = false;
    {
        std::lock_guard lock(mutex_);
        // A second request for the same recovery ends here while an attempt is in flight, so
        // several paths may ask without coordinating.
        if (stopped_ || generation != captureGeneration_ || !recoveryPending_ || recoveryInFlight_) return;
        if (recoveryAttempt_ < kMaxRecoveryAttempts) {
            attempt = ++recoveryAttempt_;
            recoveryInFlight_ = true;
        } else {
            // Clearing the flag ends this recovery but not the capturer: a later wake starts a new
            // one with a fresh count.
            recoveryPending_ = false;
            exhausted = true;
            attempt = recoveryAttempt_;
        }
    }
    if (exhausted) {
        logScreenCapture(QStringLiteral("recovery exhausted after %1 attempts").arg(attempt));
        return;
    }
    // 0.5, 1, 2 and 4 seconds.
    const auto delay = std::chrono::milliseconds(500) * (std::int64_t{1} << (attempt - 1));
    logScreenCapture(QString::asprintf("recovery attempt %lld scheduled in %.1fs", static_cast<long long>(attempt),
                                       std::chrono::duration<double>(delay).count()));
    after(delay, [generation](LumarisScreenCaptureKitCapturer& self) {
        // A stop or a newer wake recovery may have come during the delay.
        if (self.isCurrent(generation)) self.startStream(generation, true);
    });
}

void LumarisScreenCaptureKitCapturer::recoveryAttemptFailed(platform::CaptureError error, std::uint64_t generation) {
    const bool retryable = isRetryableRecoveryError(error);
    std::int64_t attempt = 0;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || generation != captureGeneration_ || !recoveryPending_) return;
        // Must be cleared before the retry below, because scheduleRecoveryAttempt does nothing
        // while an attempt is in flight.
        recoveryInFlight_ = recoveryAwaitingFirstFrame_ = false;
        attempt = recoveryAttempt_;
        // A retryable failure of attempt 3 leads to attempt 4; a failure of attempt 4 ends the
        // recovery whatever the error.
        retry = attempt < kMaxRecoveryAttempts && retryable;
        if (!retry) recoveryPending_ = false;
    }
    logScreenCapture(QStringLiteral("recovery attempt %1 failed: %2%3")
                         .arg(attempt)
                         .arg(describeCaptureError(error),
                              retry ? QStringLiteral("; retrying") : QStringLiteral("; recovery stopped")));
    if (retry) scheduleRecoveryAttempt(generation);
}

// The breaker refused the start: a back-off or another transition is why, unless it is healthy
// and idle, in which case waiting would not help.
void LumarisScreenCaptureKitCapturer::recoveryRefused(std::uint64_t generation) {
    const auto status = environment_.health->status();
    const bool waitingHelps =
        status && (status->state != 0 || status->transition_in_flight != 0 || status->orphaned_transition != 0);
    // If the deferral is turned down because the generation is stale, recoveryAttemptFailed finds
    // the same and does nothing.
    if (!waitingHelps || !deferRecoveryForHealthStatus(*status, generation)) {
        recoveryAttemptFailed(coolingDown(), generation);
    }
}

// Puts the refused attempt off until the breaker's cooldown is over. Returns true when a timer
// will take the recovery further, and false when the caller has to fail the attempt.
bool LumarisScreenCaptureKitCapturer::deferRecoveryForHealthStatus(const LumarisMacOSCaptureHealthStatus& status,
                                                                   std::uint64_t generation) {
    std::uint64_t retry = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || generation == 0 || generation != captureGeneration_ || !recoveryPending_ ||
            !recoveryInFlight_) {
            return false;
        }
        if (recoveryDiscoveryGate_.deferredActive()) {
            // One deferral is active at a time. A repeat for the same generation relies on the
            // timer already armed, leaving retry at 0 so that no second one is set below.
            if (recoveryDiscoveryGate_.deferred_generation != generation) return false;
        } else {
            retry = recoveryDiscoveryGate_.armDeferred(generation);
        }
        // The refused attempt does not count.
        recoveryInFlight_ = false;
        // Attempt 2 refused puts the count back to 1, so the next try is attempt 2 again with the
        // same one-second delay.
        if (recoveryAttempt_ > 0) --recoveryAttempt_;
    }
    if (retry == 0) return true;
    // With 2000 ms remaining the timer fires after 2250 ms, and the attempt's own delay from
    // scheduleRecoveryAttempt comes on top.
    const auto wait = std::chrono::milliseconds(status.remaining_ms) + kDeferralMargin;
    logScreenCapture(QString::asprintf("recovery deferred %.3fs for capture health cooldown",
                                       std::chrono::duration<double>(wait).count()));
    after(wait, [retry, generation](LumarisScreenCaptureKitCapturer& self) {
        bool schedule = false;
        {
            std::lock_guard lock(self.mutex_);
            schedule = self.recoveryDiscoveryGate_.claimDeferred(retry, generation) && !self.stopped_ &&
                       generation == self.captureGeneration_ && self.recoveryPending_ && !self.recoveryInFlight_;
        }
        // Called after the lock is released, because scheduleRecoveryAttempt takes the same
        // non-recursive mutex.
        if (schedule) self.scheduleRecoveryAttempt(generation);
    });
    return true;
}

void LumarisScreenCaptureKitCapturer::armRecoveryDiscoveryTimeout(std::uint64_t generation, std::uint64_t token,
                                                                  std::uint64_t attempt) {
    after(kRecoveryStepTimeout, [generation, token, attempt](LumarisScreenCaptureKitCapturer& self) {
        {
            std::lock_guard lock(self.mutex_);
            if (self.stopped_ || generation != self.captureGeneration_) return;
            // Without the claim for exactly this attempt, generation and token, the timer has
            // nothing to time out and leaves the state alone.
            if (!self.recoveryDiscoveryGate_.claimDiscovery(attempt, generation, token)) return;
            if (self.healthToken_ == token) self.healthToken_ = 0;
        }
        logScreenCapture(QStringLiteral("recovery discovery timeout"));
        self.environment_.health->reportFailure(token, capture_health_reason::kStartTimedOut, true);
        // No stream exists yet that would have to be retired, so the transition is finished here
        // and the attempt fails at once.
        self.environment_.health->finishTransition(token);
        self.recoveryAttemptFailed(lumarisCaptureError(lumaris_capture_error::kDiscoveryTimedOut), generation);
    });
}

void LumarisScreenCaptureKitCapturer::armRecoveryStartTimeout(SharedStream stream, StreamStart start) {
    after(kRecoveryStepTimeout, [stream, start](LumarisScreenCaptureKitCapturer& self) {
        {
            std::lock_guard lock(self.mutex_);
            if (self.stopped_ || start.generation != self.captureGeneration_ || self.stream_ != stream) return;
            if (!self.recoveryDiscoveryGate_.claimStart(start.attempt, start.generation, start.token)) return;
            // Frames that arrive late no longer match stream_, while the copy held by the timer
            // keeps the stream alive for retiring.
            self.stream_.reset();
            self.recoveryAwaitingFirstFrame_ = false;
            if (self.healthToken_ == start.token) self.healthToken_ = 0;
        }
        logScreenCapture(QStringLiteral("recovery start completion timeout"));
        self.environment_.health->reportFailure(start.token, capture_health_reason::kFirstFrameTimedOut, true);
        // The attempt fails only once the stream is retired. Until then recoveryInFlight_ stays
        // set, so a wake in between does not schedule another attempt.
        self.retireStream(stream, true, [weak = self.weak_from_this(), generation = start.generation](bool) {
            if (const auto capturer = weak.lock()) {
                capturer->recoveryAttemptFailed(lumarisCaptureError(lumaris_capture_error::kStartTimedOut), generation);
            }
        });
    });
}

// Covers a recovered stream that delivers nothing usable. did_output_sample clears
// recoveryAwaitingFirstFrame_ with the first usable frame, after which this timer does nothing.
void LumarisScreenCaptureKitCapturer::armRecoveryFrameTimeout(SharedStream stream, std::uint64_t generation) {
    after(kRecoveryStepTimeout, [stream, generation](LumarisScreenCaptureKitCapturer& self) {
        {
            std::lock_guard lock(self.mutex_);
            if (self.stopped_ || generation != self.captureGeneration_ || self.stream_ != stream ||
                !self.recoveryAwaitingFirstFrame_) {
                return;
            }
            self.stream_.reset();
            self.recoveryAwaitingFirstFrame_ = self.recoveryInFlight_ = false;
        }
        logScreenCapture(QStringLiteral("recovery frame timeout"));
        self.environment_.health->reportFailure(stream->token, capture_health_reason::kFirstFrameTimedOut, true);
        // The next attempt is again decided only after this stream is retired, and the generation
        // check in recoveryAttemptFailed drops the result if a stop or a new recovery came first.
        self.retireStream(stream, true, [weak = self.weak_from_this(), generation](bool) {
            if (const auto capturer = weak.lock()) {
                capturer->recoveryAttemptFailed(lumarisCaptureError(lumaris_capture_error::kRecoveredWithoutFrame),
                                                generation);
            }
        });
    });
}

}  // namespace lumaris::program
