/*
 * Brings a capture stream up in steps that answer asynchronously: obtain a token from capture
 * health, discover the displays, create and publish a stream, then start it. A StreamStart value
 * travels through the callbacks with the generation, token and recovery attempt. Because a stop or
 * a newer generation can arrive between steps, stopped_ and captureGeneration_ are checked again
 * under mutex_ before a result is used. First starts and recoveries share this path; a recovery
 * must also claim its attempt at recoveryDiscoveryGate_, and its failures take a different exit.
 */
#include <algorithm>

#include "lumaris_capture_errors.hpp"
#include "lumaris_capture_log.hpp"
#include "lumaris_screen_capture_kit_capturer.hpp"

namespace lumaris::program {
namespace {

// Matches the source id as decimal text, so "2" finds display 2 while "02" finds nothing and falls
// through to the main display, then to the first in the list. The list must not be empty, because
// front() is the last resort. The result refers into `content` and is valid only as long as that
// lives.
const platform::CaptureDisplay& chooseDisplay(const platform::ShareableContent& content,
                                              const std::optional<std::string>& sourceId, std::uint32_t mainDisplay) {
    const auto& displays = content.displays;
    if (sourceId) {
        const auto named = std::ranges::find_if(
            displays, [&](const platform::CaptureDisplay& display) { return std::to_string(display.id) == *sourceId; });
        if (named != displays.end()) return *named;
    }
    const auto main = std::ranges::find(displays, mainDisplay, &platform::CaptureDisplay::id);
    return main != displays.end() ? *main : displays.front();
}

}  // namespace

void LumarisScreenCaptureKitCapturer::startStream(std::uint64_t generation, bool recovery) {
    if (!isCurrent(generation)) return;
    const std::uint64_t token = environment_.health->beginStart();
    // A token of 0 means health refused the start. Nothing was opened then, so there is no
    // transition to finish, only a refusal to pass on.
    if (token == 0) {
        if (recovery) {
            recoveryRefused(generation);
        } else {
            resolveStartup(lumarisCaptureError(lumaris_capture_error::kCoolingDown));
        }
        return;
    }
    StreamStart start{generation, token, recovery, 0};
    bool discoveryBusy = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || generation != captureGeneration_) {
            // Zero marks this start as stale. The local `token` keeps the real value, which is
            // still needed below to finish the transition.
            start.token = 0;
        } else if (recovery && (generation == 0 || recoveryDiscoveryGate_.discoveryActive())) {
            // A recovery does not open a second discovery while one is active; it ends as a failed
            // attempt with the cooling-down error instead.
            discoveryBusy = true;
        } else {
            healthToken_ = token;
            // The attempt number is what the completion must later present to claim this
            // discovery. A first start keeps attempt 0 and never claims.
            if (recovery) start.attempt = recoveryDiscoveryGate_.armDiscovery(generation, token);
        }
    }
    if (start.token == 0 || discoveryBusy) {
        // Health granted the token but no discovery will follow, so the transition is closed here,
        // after mutex_ has been released.
        environment_.health->finishTransition(token);
        if (discoveryBusy) recoveryAttemptFailed(lumarisCaptureError(lumaris_capture_error::kCoolingDown), generation);
        return;
    }
    // Armed before the request goes out, so the wait is already being timed if the request never
    // answers.
    if (recovery) armRecoveryDiscoveryTimeout(generation, token, start.attempt);
    // The callback holds the capturer weakly but health strongly: if the capturer is gone when the
    // displays arrive, the token is still finished.
    environment_.capture->get_shareable_content(
        true, true, [weak = weak_from_this(), health = environment_.health, start](Content content) {
            if (const auto self = weak.lock()) {
                self->discoveryCompleted(start, std::move(content));
            } else {
                health->finishTransition(start.token);
            }
        });
}

// Turns the discovered displays into a configured stream, publishes it in stream_ and starts it.
// Each early exit after the claim finishes the token first, then reports the failure if the start
// is still wanted.
void LumarisScreenCaptureKitCapturer::discoveryCompleted(StreamStart start, Content content) {
    std::optional<std::string> sourceId;
    std::int64_t fps = 30;
    bool showsCursor = true;
    bool stale = false;
    {
        std::lock_guard lock(mutex_);
        // If the claim fails, this answer no longer owns the attempt, so it leaves without
        // touching the token or any other state.
        if (start.recovery && !recoveryDiscoveryGate_.claimDiscovery(start.attempt, start.generation, start.token)) {
            return;
        }
        // The requested settings are copied in the same locked section as the staleness check, so
        // the stream is built from one consistent set even if they change meanwhile.
        stale = stopped_ || start.generation != captureGeneration_;
        sourceId = requestedSourceId_;
        fps = requestedFps_;
        showsCursor = requestedShowsCursor_;
    }
    auto& health = *environment_.health;
    if (stale) {
        health.finishTransition(start.token);
        return;
    }
    // A failed discovery passes on its own error, while a successful but empty one becomes
    // kNoDisplay. This check also upholds the non-empty list that chooseDisplay relies on.
    if (!content || content->displays.empty()) {
        health.finishTransition(start.token);
        const auto error = content ? lumarisCaptureError(lumaris_capture_error::kNoDisplay) : content.error();
        logScreenCapture(QStringLiteral("display discovery failed: %1").arg(describeCaptureError(error)));
        failStart(start, error);
        return;
    }

    const auto& display = chooseDisplay(*content, sourceId, environment_.displays->main_display());
    auto width = static_cast<std::uint32_t>(display.bounds.width);
    auto height = static_cast<std::uint32_t>(display.bounds.height);
    // The pixel size replaces the logical bounds only when both sides are known. Bounds of
    // 1440x900 with a size of 2880x1800 give a 2880x1800 stream; with a size of 2880x0 the stream
    // stays at 1440x900.
    if (display.size.width != 0 && display.size.height != 0) {
        width = display.size.width;
        height = display.size.height;
    }
    platform::StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    // The division is in whole nanoseconds: 30 fps gives 33,333,333 ns and 60 fps gives 16,666,666
    // ns.
    configuration.minimum_frame_interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / fps;
    configuration.pixel_format = platform::kPixelFormatNV12VideoRange;
    configuration.queue_depth = 3;
    configuration.scales_to_fit = true;
    configuration.shows_cursor = showsCursor;
    configuration.preserves_aspect_ratio = true;
    configuration.best_capture_resolution = true;

    auto stream = std::make_shared<BoundStream>();
    stream->stream = environment_.capture->create_stream({display.id}, configuration, weak_from_this());
    // The stream is not yet in stream_, so a failure here has no shared state to undo.
    if (auto error = stream->stream->add_output(weak_from_this(), platform::StreamOutputType::Screen, captureQueue_)) {
        health.finishTransition(start.token);
        logScreenCapture(QStringLiteral("adding stream output failed: %1").arg(describeCaptureError(*error)));
        failStart(start, std::move(*error));
        return;
    }

    bool startArmed = true;
    {
        std::lock_guard lock(mutex_);
        // Checked a second time because the stream was created without the lock. A stop in that
        // interval found stream_ empty and could not retire this stream, so it must be dropped
        // here.
        if (stopped_ || start.generation != captureGeneration_) {
            stale = true;
        } else {
            stream_ = stream;
            usableFrameSettings_.reset();
            recoveryAwaitingFirstFrame_ = start.recovery;
            // The token now travels with the stream, since retiring it later passes this value to
            // beginStop.
            stream->token = start.token;
            if (start.recovery) {
                // The start phase gets an attempt number of its own, replacing the discovery's;
                // streamStartCompleted claims with it. If the gate refuses, the publication just
                // made is undone under the same lock, so nobody else sees the stream.
                if (const auto attempt = recoveryDiscoveryGate_.armStart(start.generation, start.token)) {
                    start.attempt = *attempt;
                } else {
                    stream_.reset();
                    recoveryAwaitingFirstFrame_ = false;
                    startArmed = false;
                }
            }
        }
    }
    if (stale || !startArmed) {
        // The stream has an output but was never started, so removing the output is enough and no
        // stop is requested.
        removeOutput(*stream);
        health.finishTransition(start.token);
        if (!startArmed) {
            recoveryAttemptFailed(lumarisCaptureError(lumaris_capture_error::kCoolingDown), start.generation);
        }
        return;
    }
    if (start.recovery) armRecoveryStartTimeout(stream, start);
    // Built now although it is logged only on success: `display` refers into `content`, which ends
    // with this call, before a later answer could read it.
    const QString startedLog =
        QStringLiteral("%1capture started: display=%2 sourceId=%3 backingPixels=%4x%5 logicalPixels=%6x%7 fps=%8")
            .arg(start.recovery ? QStringLiteral("recovery ") : QString())
            .arg(display.id)
            .arg(sourceId ? QString::fromStdString(*sourceId) : QStringLiteral("(null)"))
            .arg(width)
            .arg(height)
            .arg(static_cast<std::uint32_t>(display.bounds.width))
            .arg(static_cast<std::uint32_t>(display.bounds.height))
            .arg(fps);
    // Capturing the stream keeps it alive until the start has answered, even if stream_ has been
    // cleared by then.
    stream->stream->start(
        [weak = weak_from_this(), stream, start, startedLog](std::optional<platform::CaptureError> error) {
            if (const auto self = weak.lock()) self->streamStartCompleted(stream, start, std::move(error), startedLog);
        });
}

// Settles the answer to a stream start. On success the token is not finished here but stays with
// the stream; on failure it is settled, the stream is withdrawn and the error goes to failStart.
void LumarisScreenCaptureKitCapturer::streamStartCompleted(SharedStream stream, StreamStart start,
                                                           std::optional<platform::CaptureError> error,
                                                           const QString& startedLog) {
    {
        std::lock_guard lock(mutex_);
        if (start.recovery && !recoveryDiscoveryGate_.claimStart(start.attempt, start.generation, start.token)) {
            return;
        }
        // Comparing the pointers also rejects a late answer for a stream that was replaced or
        // removed within the same generation.
        if (stopped_ || start.generation != captureGeneration_ || stream_ != stream) return;
    }
    if (!error) {
        logScreenCapture(startedLog);
        if (start.recovery) armRecoveryFrameTimeout(stream, start.generation);
        return;
    }
    // Only a window server failure is reported to health as a failure; other errors just close the
    // transition.
    if (isWindowServerCaptureFailure(*error)) {
        environment_.health->reportFailure(start.token, capture_health_reason::kWindowServer, false);
    } else {
        environment_.health->finishTransition(start.token);
    }
    logScreenCapture(QStringLiteral("capture start failed: %1").arg(describeCaptureError(*error)));
    {
        std::lock_guard lock(mutex_);
        // The lock was released after the first check, so stream_ may hold another stream by now,
        // and that one must be left alone.
        if (stream_ == stream) stream_.reset();
    }
    removeOutput(*stream);
    // Comes last, so whatever the failure sets off finds stream_ cleared of this stream and its
    // output already removed.
    failStart(start, std::move(*error));
}

// A recovery's error carries its generation to the recovery logic, whereas a first start's error
// resolves the startup.
void LumarisScreenCaptureKitCapturer::failStart(const StreamStart& start, platform::CaptureError error) {
    if (start.recovery) {
        recoveryAttemptFailed(std::move(error), start.generation);
    } else {
        resolveStartup(std::move(error));
    }
}

}  // namespace lumaris::program
