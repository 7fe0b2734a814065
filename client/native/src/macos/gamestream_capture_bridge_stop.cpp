/*
 * Ends capture sessions and changes the encoder settings of a running one. Stops, failures and
 * stream errors meet in one teardown on the capture queue: the stream is taken out of the bridge,
 * the encoder is destroyed on its own queue, the terminal state is emitted, and a detached stream
 * is stopped afterwards under a token from the process-wide health breaker. Raising generation_
 * makes work queued for the earlier session recognisable as stale. Reconfiguration blocks its
 * caller while the encoder and capture queues do the work, and destruction requires an idle or
 * terminal state.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "capture_health_breaker.hpp"
#include "gamestream_capture_bridge.hpp"

namespace lumaris::native::macos {
namespace {

using namespace std::chrono_literals;
using platform::StreamOutputType;

// The pauses run 100, 200, 400, 800 and 1600 ms; the fifth doubling would give 3200 ms, which the
// upper limit cuts to 2000 ms for that and later retries.
constexpr auto kFirstStopRetry = 100ms;
constexpr auto kLongestStopRetry = 2000ms;
constexpr std::uint32_t kStopRetryDoublings = 5;
constexpr auto kStopWatchdog = 10s;
constexpr auto kReconfigureWait = 1500ms;

bool is_terminal_or_idle(std::int32_t state) {
    return state == LUMARIS_GS_CAPTURE_IDLE || state == LUMARIS_GS_CAPTURE_STOPPED ||
           state == LUMARIS_GS_CAPTURE_FAILED;
}

// The caller's side of a reconfiguration: its result, or nothing when the timer source says the
// wait is over first.
class ReconfigureWait {
public:
    void finish(std::int32_t result) {
        std::lock_guard lock(mutex_);
        result_ = result;
        changed_.notify_all();
    }
    void expire() {
        std::lock_guard lock(mutex_);
        expired_ = true;
        changed_.notify_all();
    }
    std::optional<std::int32_t> wait() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a finish or expire that came before the caller began to wait,
        // so no wakeup is lost.
        changed_.wait(lock, [this] { return result_.has_value() || expired_; });
        // A result wins over an expiry if both are set by the time the caller wakes, and a timer
        // that fires later changes nothing for a caller that has returned.
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::int32_t> result_;
    bool expired_ = false;
};

// Errors from either removal are ignored, and the second is tried whatever the first reports.
void remove_outputs(platform::CaptureStream& stream) {
    stream.remove_output(StreamOutputType::Screen);
    stream.remove_output(StreamOutputType::Audio);
}

}  // namespace

// Returns 0 as soon as the stop is recorded; the teardown and the STOPPED state follow on the
// capture queue. Calling it again while stopping or after the end is harmless and also gives 0.
std::int32_t LumarisGameStreamCaptureBridge::stop() {
    bool was_idle = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == LUMARIS_GS_CAPTURE_STOPPING || state_ == LUMARIS_GS_CAPTURE_STOPPED ||
            state_ == LUMARIS_GS_CAPTURE_FAILED) {
            return 0;
        }
        was_idle = state_ == LUMARIS_GS_CAPTURE_IDLE;
        state_ = LUMARIS_GS_CAPTURE_STOPPING;
        // Encodes, watchdogs and reconfigurations that carry the earlier generation fail their
        // comparison from here on.
        ++generation_;
    }
    capture_queue_->async([self = shared_from_this(), was_idle] {
        self->emit_state_on_queue(LUMARIS_GS_CAPTURE_STOPPING, 0, "Stopping ScreenCaptureKit capture");
        bool has_stream = false;
        {
            std::lock_guard lock(self->mutex_);
            // The stream is looked up on the queue and not in stop() itself, because jobs queued
            // earlier may still change it.
            has_stream = self->stream_ != nullptr;
        }
        if (was_idle && !has_stream) {
            self->finish_terminal_state_on_queue(LUMARIS_GS_CAPTURE_STOPPED, 0, "Screen capture stopped");
        } else {
            self->detach_stream_on_queue(LUMARIS_GS_CAPTURE_STOPPED, 0, "Screen capture stopped");
        }
    });
    return 0;
}

void LumarisGameStreamCaptureBridge::fail_on_queue(std::int32_t code, const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        // The first ending wins: a failure that arrives during a stop, or after another failure,
        // is dropped along with its code and message.
        if (state_ == LUMARIS_GS_CAPTURE_STOPPING || state_ == LUMARIS_GS_CAPTURE_STOPPED ||
            state_ == LUMARIS_GS_CAPTURE_FAILED) {
            return;
        }
        state_ = LUMARIS_GS_CAPTURE_STOPPING;
        ++generation_;
    }
    detach_stream_on_queue(LUMARIS_GS_CAPTURE_FAILED, code, message);
}

// Stream and token are taken in one locked step, so samples from this stream no longer match
// stream_ and no other teardown can pick up the same token. The terminal state is emitted before
// the platform stream has stopped; that part continues with the detached pointer alone.
void LumarisGameStreamCaptureBridge::detach_stream_on_queue(std::int32_t state, std::int32_t code,
                                                            const std::string& message) {
    std::shared_ptr<platform::CaptureStream> stream;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        stream = std::exchange(stream_, nullptr);
        token = std::exchange(health_token_, 0);
        audio_output_enabled_ = false;
    }
    finish_terminal_state_on_queue(state, code, message);
    if (stream) {
        stop_detached_stream_on_queue(std::move(stream), token, 0);
    } else if (token != 0) {
        // A token without a stream belongs to a start that produced nothing to stop, so the
        // breaker is told to give it up.
        process_capture_health().abandon_start(token);
    }
}

void LumarisGameStreamCaptureBridge::finish_terminal_state_on_queue(std::int32_t state, std::int32_t code,
                                                                    const std::string& message) {
    schedule_encoder_destroy_on_queue();
    {
        std::lock_guard lock(mutex_);
        pending_recovery_epoch_ = 0;
        // The next frame to be encoded after this must be a keyframe, since a decoder cannot
        // continue from the ended session. The recovery request above is cleared because it
        // belonged to that session.
        force_initial_idr_ = true;
    }
    emit_state_on_queue(state, code, message);
}

void LumarisGameStreamCaptureBridge::schedule_encoder_destroy_on_queue() {
    {
        std::lock_guard lock(mutex_);
        if (encoder_destroy_scheduled_) return;
        encoder_destroy_scheduled_ = true;
        // A new token makes a reconfiguration still under way fail its currency test, so it cannot
        // write its settings into config_ after the encoder is gone.
        reconfigure_token_ = next_token(reconfigure_token_);
    }
    // The reset runs on the encoder queue because encoding and reconfiguration use encoder_ there
    // too.
    encoder_queue_->async([self = shared_from_this()] { self->encoder_.reset(); });
}

// The stop runs as a transition of its own once the breaker lets it; until then it is retried
// with a growing pause, without limit.
void LumarisGameStreamCaptureBridge::stop_detached_stream_on_queue(std::shared_ptr<platform::CaptureStream> stream,
                                                                   std::uint64_t existing_token,
                                                                   std::uint32_t attempt) {
    auto& health = process_capture_health();
    // A zero token means the breaker does not allow the stop yet. The retry passes the same
    // existing token and holds the stream, so the stream stays alive through the pauses.
    const auto token = health.begin_stop(existing_token);
    if (token == 0) {
        const auto delay = std::min<std::chrono::milliseconds>(
            kFirstStopRetry * (1u << std::min(attempt, kStopRetryDoublings)), kLongestStopRetry);
        // The counter stays at its maximum, as wrapping to 0 would bring back the 100 ms pause.
        const auto next_attempt = attempt == UINT32_MAX ? attempt : attempt + 1;
        capture_queue_->after(delay, [self = shared_from_this(), stream, existing_token, next_attempt] {
            self->stop_detached_stream_on_queue(stream, existing_token, next_attempt);
        });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Stored before the watchdog is scheduled, because the watchdog acts only when its token
        // equals stop_token_.
        stop_token_ = token;
    }
    // The timer holds a weak pointer, so waiting ten seconds does not by itself keep the bridge
    // alive.
    platform_->timers->schedule(kStopWatchdog, [weak = weak_from_this(), token] {
        if (const auto self = weak.lock()) self->mark_stop_token_timed_out_if_current(token);
    });
    lifecycle_queue_->async([self = shared_from_this(), stream, token] {
        stream->stop([self, stream, token](std::optional<platform::CaptureError> error) {
            auto& breaker = process_capture_health();
            if (error) {
                breaker.report_failure(token, capture_failure::kStopFailed, false);
            } else {
                breaker.finish_transition(token);
            }
            {
                std::lock_guard lock(self->mutex_);
                // The token is cleared only if it is still this stop's own; a later stop may have
                // stored another. Once cleared, the watchdog for this stop finds no match and
                // reports nothing.
                if (self->stop_token_ == token) self->stop_token_ = 0;
            }
            // Outputs are removed once the stop has reported back, with or without an error.
            remove_outputs(*stream);
        });
    });
}

void LumarisGameStreamCaptureBridge::mark_stop_token_timed_out_if_current(std::uint64_t token) {
    {
        std::lock_guard lock(mutex_);
        if (token == 0 || token != stop_token_) return;
    }
    process_capture_health().report_failure(token, capture_failure::kStopFailed, true);
}

// Lets the caller report a start or stop that took too long. The matching token decides which
// transition is blamed, and a token of 0 means none is under way, which gives INVALID_STATE.
std::int32_t LumarisGameStreamCaptureBridge::mark_transition_timeout(std::int32_t kind) {
    if (kind != LUMARIS_GS_CAPTURE_START_TIMED_OUT && kind != LUMARIS_GS_CAPTURE_STOP_TIMED_OUT) {
        return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    }
    std::uint64_t token = 0;
    std::uint32_t reason = 0;
    {
        std::lock_guard lock(mutex_);
        if (kind == LUMARIS_GS_CAPTURE_STOP_TIMED_OUT) {
            token = stop_token_;
            reason = capture_failure::kStopFailed;
        } else {
            token = health_token_;
            // With a stream present, the start got as far as waiting for its first frame; without
            // one, the start itself is what hung.
            reason = stream_ ? capture_failure::kFirstFrameTimedOut : capture_failure::kStartTimedOut;
        }
    }
    if (token == 0) return LUMARIS_GS_CAPTURE_INVALID_STATE;
    process_capture_health().report_failure(token, reason, true);
    return 0;
}

void LumarisGameStreamCaptureBridge::did_stop_with_error(platform::CaptureStream& stream,
                                                         const platform::CaptureError& error) {
    // The work moves to the capture queue to stay in order with other teardown steps, and the
    // shared pointer keeps the stream alive until then.
    capture_queue_->async([self = shared_from_this(), stream = stream.shared_from_this(), error] {
        self->handle_stream_stop_on_queue(stream, error);
    });
}

void LumarisGameStreamCaptureBridge::handle_stream_stop_on_queue(const std::shared_ptr<platform::CaptureStream>& stream,
                                                                 const platform::CaptureError& error) {
    std::uint64_t token = 0;
    std::int32_t state = 0;
    {
        std::lock_guard lock(mutex_);
        // Reports from a stream already detached are ignored, so an ending the bridge asked for is
        // not turned into a failure. The second test depends on the numeric order of the state
        // constants.
        if (stream != stream_ || state_ > LUMARIS_GS_CAPTURE_RUNNING) return;
        ++generation_;
        pending_recovery_epoch_ = 0;
        force_initial_idr_ = true;
        token = health_token_;
        state = state_;
        // The stream has already stopped by itself, so it is released here without a stop
        // transition; only its outputs are removed at the end.
        stream_.reset();
        audio_output_enabled_ = false;
    }
    auto& health = process_capture_health();
    // A window server failure counts against the breaker: against this start's token while
    // starting, otherwise with token 0. Other errors simply close the transition.
    if (LumarisIsWindowServerCaptureFailure(error)) {
        if (state == LUMARIS_GS_CAPTURE_STARTING) {
            health.report_failure(token, capture_failure::kWindowServer, false);
        } else {
            health.report_failure(0, capture_failure::kStoppedUnexpectedly, false);
        }
    } else {
        health.finish_transition(token);
    }
    finish_terminal_state_on_queue(LUMARIS_GS_CAPTURE_FAILED,
                                   capture_error_code(error, LUMARIS_GS_CAPTURE_STREAM_ERROR),
                                   capture_error_description(error, "ScreenCaptureKit stopped unexpectedly"));
    cleanup_queue_->async([stream] { remove_outputs(*stream); });
}

// Asks for a keyframe that answers a numbered recovery request. Epochs must grow: with 5 pending
// and 4 acknowledged, 5 again returns 0 without effect, 7 replaces 5, and 3 is refused. Once 7 is
// acknowledged, a repeat of 7 is refused too.
std::int32_t LumarisGameStreamCaptureBridge::request_idr_for_recovery_epoch(std::uint64_t epoch) {
    if (epoch == 0) return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    std::lock_guard lock(mutex_);
    if (state_ != LUMARIS_GS_CAPTURE_STARTING && state_ != LUMARIS_GS_CAPTURE_RUNNING) {
        return LUMARIS_GS_CAPTURE_INVALID_STATE;
    }
    if (epoch == pending_recovery_epoch_) return 0;
    if (epoch > pending_recovery_epoch_ && epoch > last_acknowledged_recovery_epoch_) {
        pending_recovery_epoch_ = epoch;
        return 0;
    }
    return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
}

std::int32_t LumarisGameStreamCaptureBridge::request_transport_refresh() {
    std::lock_guard lock(mutex_);
    if (state_ != LUMARIS_GS_CAPTURE_STARTING && state_ != LUMARIS_GS_CAPTURE_RUNNING) {
        return LUMARIS_GS_CAPTURE_INVALID_STATE;
    }
    // Only sets the flag; the next frame accepted for encoding carries the request.
    force_initial_idr_ = true;
    return 0;
}

std::int32_t LumarisGameStreamCaptureBridge::reconfigure(const LumarisGameStreamCaptureConfig& config) {
    // The caller blocks below until jobs on the encoder and capture queues have run, so waiting on
    // one of those queues would hold up the very job it waits for.
    if (is_on_own_queue()) return LUMARIS_GS_CAPTURE_CALLED_ON_OWN_QUEUE;
    std::uint64_t generation = 0;
    std::uint64_t token = 0;
    LumarisGameStreamCaptureConfig current{};
    {
        std::lock_guard lock(mutex_);
        if (state_ != LUMARIS_GS_CAPTURE_RUNNING || encoder_destroy_scheduled_ || encoder_control_pending_) {
            return LUMARIS_GS_CAPTURE_INVALID_STATE;
        }
        // Only frame rate, bitrate and keyframe interval can change in place. Any other difference
        // is reported back and leaves the session untouched.
        if (config.display_id != config_.display_id || config.width != config_.width ||
            config.height != config_.height || config.shows_cursor != config_.shows_cursor ||
            config.codec != config_.codec) {
            return LUMARIS_GS_CAPTURE_CONFIGURATION_CHANGED;
        }
        generation = generation_;
        reconfigure_token_ = next_token(reconfigure_token_);
        token = reconfigure_token_;
        // While this is set, incoming frames are counted as dropped and not sent to the encoder.
        encoder_control_pending_ = true;
        current = config_;
    }
    const auto wait = std::make_shared<ReconfigureWait>();
    // Reads guarded fields without locking, so callers must hold mutex_. It is false after a stop,
    // a failure, an encoder teardown or a newer token.
    const auto still_current = [generation, token](LumarisGameStreamCaptureBridge& bridge) {
        return generation == bridge.generation_ && token == bridge.reconfigure_token_ &&
               bridge.state_ == LUMARIS_GS_CAPTURE_RUNNING;
    };
    encoder_queue_->async([self = shared_from_this(), config, current, wait, still_current, token] {
        std::int32_t result = LUMARIS_GS_CAPTURE_INVALID_STATE;
        bool usable = false;
        {
            std::lock_guard lock(self->mutex_);
            usable = still_current(*self);
        }
        if (usable && self->encoder_) {
            result = 0;
            if (config.fps != current.fps || config.keyframe_interval != current.keyframe_interval) {
                result = lumaris_vt_encoder_set_frame_rate(self->encoder_.get(), static_cast<std::int32_t>(config.fps),
                                                           static_cast<std::int32_t>(config.keyframe_interval));
            }
            // Bitrate is applied even when unchanged, but not after a failed frame rate change.
            if (result == 0) {
                result = lumaris_vt_encoder_set_bitrate(self->encoder_.get(),
                                                        static_cast<std::int32_t>(config.bitrate_kbps));
            }
        }
        self->capture_queue_->async([self, config, wait, still_current, token, result] {
            {
                std::lock_guard lock(self->mutex_);
                // Settings are committed only after the encoder accepted them and if the session
                // is still the same one, so config_ keeps describing the live encoder.
                if (result == 0 && still_current(*self) && !self->encoder_destroy_scheduled_) {
                    self->config_.fps = config.fps;
                    self->config_.bitrate_kbps = config.bitrate_kbps;
                    self->config_.keyframe_interval = config.keyframe_interval;
                }
                // An outdated job must not reopen the encoder for frames, since the flag no longer
                // belongs to it.
                if (token == self->reconfigure_token_) self->encoder_control_pending_ = false;
            }
            wait->finish(result);
        });
    });
    platform_->timers->schedule(kReconfigureWait, [wait] { wait->expire(); });
    if (const auto result = wait->wait()) return *result;

    {
        std::lock_guard lock(mutex_);
        // After a timeout the token moves on, so a late encoder job neither commits its settings
        // nor clears the pending flag. Frames stay blocked while the failure below ends the
        // session.
        if (reconfigure_token_ == token) reconfigure_token_ = next_token(reconfigure_token_);
    }
    process_capture_health().report_failure(0, capture_failure::kVideoToolbox, false);
    capture_queue_->async([self = shared_from_this(), generation] {
        bool running = false;
        {
            std::lock_guard lock(self->mutex_);
            // The generation is compared on the queue, so a session that was stopped in the
            // meantime is not failed by this timeout.
            running = generation == self->generation_ && self->state_ == LUMARIS_GS_CAPTURE_RUNNING;
        }
        if (running) self->fail_on_queue(LUMARIS_GS_CAPTURE_TIMED_OUT, "VideoToolbox reconfiguration timed out");
    });
    return LUMARIS_GS_CAPTURE_TIMED_OUT;
}

// Must succeed before the bridge is destroyed. It refuses while capture is starting, running or
// stopping, and it blocks until queued work has run.
std::int32_t LumarisGameStreamCaptureBridge::prepare_for_destroy() {
    if (is_on_own_queue()) return LUMARIS_GS_CAPTURE_CALLED_ON_OWN_QUEUE;
    {
        std::lock_guard lock(mutex_);
        if (!is_terminal_or_idle(state_)) return LUMARIS_GS_CAPTURE_INVALID_STATE;
    }
    // Drained without the lock, because jobs on this queue take mutex_ themselves. Those jobs can
    // change the state, hence the second check.
    capture_queue_->drain();
    {
        std::lock_guard lock(mutex_);
        if (!is_terminal_or_idle(state_)) return LUMARIS_GS_CAPTURE_INVALID_STATE;
        callbacks_enabled_ = false;
    }
    // A callback that read the flag before it was cleared has finished once both queues drain.
    capture_queue_->drain();
    audio_queue_->drain();
    std::lock_guard lock(mutex_);
    callbacks_ = CaptureCallbacks{};
    return 0;
}

}  // namespace lumaris::native::macos
