/*
 * Carries a capture from its creation to the outcome of its start. startCapture stores the request
 * under a new generation, arms the start-up timeout and starts the stream. The first outcome to
 * reach resolveStartup is the one the caller gets, posted to the main queue. A timeout goes
 * through failStartup, which makes the generation stale, reports to the breaker and retires a
 * stream before it answers. State changes under the mutex, and calls to other objects follow once
 * it is released.
 */
#include "lumaris_screen_capture_kit_capturer.hpp"

#include <algorithm>

#include "lumaris_capture_errors.hpp"

namespace lumaris::program {

std::shared_ptr<LumarisScreenCaptureKitCapturer> LumarisScreenCaptureKitCapturer::create(
    LumarisCaptureEnvironment environment, FrameSink sink) {
    std::shared_ptr<LumarisScreenCaptureKitCapturer> capturer(
        new LumarisScreenCaptureKitCapturer(std::move(environment), std::move(sink)));
    if (capturer->environment_.wake) {
        // The observer needs an owning shared_ptr to exist, so it is added here and not in the
        // constructor. It holds a weak pointer because the capturer itself owns the notification
        // center, and a strong one would form a cycle.
        const std::weak_ptr<LumarisScreenCaptureKitCapturer> weak = capturer;
        capturer->wakeObserver_ = capturer->environment_.wake->addObserver([weak](WakeNotificationCenter::Kind kind) {
            if (const auto self = weak.lock()) self->handleWakeNotification(kind);
        });
    }
    return capturer;
}

// The queue is made from the member, since the parameter has been moved from by then; this relies
// on environment_ being declared before captureQueue_.
LumarisScreenCaptureKitCapturer::LumarisScreenCaptureKitCapturer(LumarisCaptureEnvironment environment, FrameSink sink)
    : environment_(std::move(environment)),
      sink_(std::move(sink)),
      captureQueue_(environment_.dispatch->make_queue("com.kestrix.lumarisRemote.screencapturekit")) {}

LumarisScreenCaptureKitCapturer::~LumarisScreenCaptureKitCapturer() {
    removeWakeObservers();
}

void LumarisScreenCaptureKitCapturer::after(std::chrono::nanoseconds delay,
                                            std::function<void(LumarisScreenCaptureKitCapturer&)> work) {
    environment_.mainQueue->after(delay, [weak = weak_from_this(), work = std::move(work)] {
        if (const auto self = weak.lock()) work(*self);
    });
}

void LumarisScreenCaptureKitCapturer::removeWakeObservers() {
    std::uint64_t observer = 0;
    {
        std::lock_guard lock(mutex_);
        // Zero means no observer, so the exchange lets failStartup and the destructor both call
        // this while only one removes it.
        observer = std::exchange(wakeObserver_, 0);
    }
    if (observer != 0 && environment_.wake) environment_.wake->removeObserver(observer);
}

bool LumarisScreenCaptureKitCapturer::isCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return !stopped_ && generation == captureGeneration_;
}

void LumarisScreenCaptureKitCapturer::startCapture(std::int64_t fps, std::optional<std::string> sourceId,
                                                   bool showsCursor, StartCompletion completion) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        requestedFps_ = std::clamp<std::int64_t>(fps, 1, 60);
        requestedSourceId_ = std::move(sourceId);
        requestedShowsCursor_ = showsCursor;
        startupCompletion_ = std::move(completion);
        stopped_ = false;
        // Incremented before use, so the first capture has generation 1 and 0 never names a live
        // one.
        generation = ++captureGeneration_;
    }
    // Armed before the stream is started, so a start that never answers still ends after five
    // seconds.
    after(kStartupTimeout, [generation](LumarisScreenCaptureKitCapturer& self) {
        if (!self.startupResolved_) {
            self.failStartup(generation, lumarisCaptureError(lumaris_capture_error::kNoUsableFrame));
        }
    });
    startStream(generation, false);
}

std::optional<webrtc::TrackSettings> LumarisScreenCaptureKitCapturer::trackSettings() const {
    std::lock_guard lock(mutex_);
    if (stopped_ || !stream_) return std::nullopt;
    return usableFrameSettings_;
}

void LumarisScreenCaptureKitCapturer::resolveStartup(std::optional<platform::CaptureError> error) {
    StartCompletion completion;
    {
        std::lock_guard lock(mutex_);
        // Later callers, such as each further usable frame, end here.
        if (startupResolved_) return;
        startupResolved_ = true;
        completion = std::move(startupCompletion_);
    }
    if (!completion) return;
    environment_.mainQueue->async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

void LumarisScreenCaptureKitCapturer::failStartup(std::uint64_t generation, platform::CaptureError error) {
    SharedStream stream;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        if (startupResolved_ || stopped_ || generation != captureGeneration_) return;
        stopped_ = true;
        ++captureGeneration_;
        recoveryPending_ = recoveryInFlight_ = recoveryAwaitingFirstFrame_ = false;
        recoveryDiscoveryGate_.clearActive();
        stream = std::move(stream_);
        // A stream carries its own token; before one exists the token is taken out of
        // healthToken_, so it cannot be reported again from there.
        token = stream ? stream->token.load() : std::exchange(healthToken_, 0);
    }
    removeWakeObservers();
    // Without any transition there is nothing of this capture for the breaker to hold against it.
    if (token != 0) {
        environment_.health->reportFailure(
            token, stream ? capture_health_reason::kFirstFrameTimedOut : capture_health_reason::kStartTimedOut, true);
    }
    if (!stream) {
        resolveStartup(std::move(error));
        return;
    }
    // The caller hears of the failure only after the stream is retired.
    retireStream(stream, true, [weak = weak_from_this(), error = std::move(error)](bool) {
        if (const auto self = weak.lock()) self->resolveStartup(error);
    });
}

}  // namespace lumaris::program
