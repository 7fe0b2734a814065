/*
 * Carries a capture from start() to a started stream, as a chain of steps across the bridge's
 * queues. The capture queue obtains a token from the process-wide health breaker and asks for the
 * shareable displays; the encoder queue builds the encoder; the lifecycle queue creates the
 * stream, adds its outputs and starts it. Each step carries the generation it was queued for and
 * compares it with the current one, so a superseded start ends quietly. The token travels along,
 * and a step that ends the chain before the stream is installed hands it back to the breaker.
 */
#include "gamestream_capture_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "capture_health_breaker.hpp"
#include "display_mirroring.hpp"
#include "native_log.hpp"

namespace lumaris::native::macos {
namespace {

constexpr char kLogTarget[] = "lumaris_native::macos";
constexpr std::uint32_t kStreamQueueDepth = 2;
constexpr std::uint32_t kAudioSampleRate = 48'000;
constexpr std::uint32_t kAudioChannels = 2;
constexpr std::int64_t kWindowServerFailures[] = {-3804, -3805, -3811};

}  // namespace

// Zero counts as no code because it means success to the callers of this API. A code of -3805 is
// kept, while 3'000'000'000 does not fit and gives the fallback.
std::int32_t capture_error_code(const platform::CaptureError& error, std::int32_t fallback) {
    if (error.code == 0 || error.code < std::numeric_limits<std::int32_t>::min() ||
        error.code > std::numeric_limits<std::int32_t>::max()) {
        return fallback;
    }
    return static_cast<std::int32_t>(error.code);
}

std::string capture_error_description(const platform::CaptureError& error, const char* fallback) {
    return error.description.empty() ? std::string(fallback) : error.description;
}

// The domain has to match as well, since the same number in another domain is a different error.
bool LumarisIsWindowServerCaptureFailure(const platform::CaptureError& error) {
    return error.domain == platform::kStreamErrorDomain &&
           std::ranges::find(kWindowServerFailures, error.code) != std::end(kWindowServerFailures);
}

// The object must be owned by a shared_ptr from the outset because start() calls
// shared_from_this(). The constructor is private, which rules out make_shared.
std::shared_ptr<LumarisGameStreamCaptureBridge> LumarisGameStreamCaptureBridge::create(
    const LumarisGameStreamCaptureConfig& config, CaptureCallbacks callbacks,
    std::shared_ptr<const platform::PlatformServices> platform) {
    return std::shared_ptr<LumarisGameStreamCaptureBridge>(
        new LumarisGameStreamCaptureBridge(config, callbacks, std::move(platform)));
}

// platform_ is declared before the queues in the class and so is initialised first, which the
// queue initialisers rely on. The platform's dispatch must not be null.
LumarisGameStreamCaptureBridge::LumarisGameStreamCaptureBridge(
    const LumarisGameStreamCaptureConfig& config, CaptureCallbacks callbacks,
    std::shared_ptr<const platform::PlatformServices> platform)
    : platform_(std::move(platform)),
      capture_queue_(platform_->dispatch->make_queue("com.kestrix.lumarisRemote.gamestream.capture")),
      audio_queue_(platform_->dispatch->make_queue("com.kestrix.lumarisRemote.gamestream.audio.capture")),
      encoder_queue_(platform_->dispatch->make_queue("com.kestrix.lumarisRemote.gamestream.video.encoder")),
      lifecycle_queue_(platform_->dispatch->make_queue("com.kestrix.lumarisRemote.gamestream.capture.lifecycle")),
      cleanup_queue_(platform_->dispatch->make_queue("com.kestrix.lumarisRemote.gamestream.capture.cleanup")),
      config_(config),
      callbacks_(callbacks) {}

// The lifecycle and cleanup queues are not counted: true means the caller is on the capture, audio
// or encoder queue, where waiting for that same queue would deadlock.
bool LumarisGameStreamCaptureBridge::is_on_own_queue() const {
    return capture_queue_->is_current() || audio_queue_->is_current() || encoder_queue_->is_current();
}

// The answer can be out of date as soon as the lock is released. Steps that write shared state
// therefore compare the generation again under the lock that covers the write.
bool LumarisGameStreamCaptureBridge::is_current_generation(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return generation == generation_;
}

// Returns false, with the state untouched, when the given generation is stale. True means the
// state was set, even if there was no callback to tell.
bool LumarisGameStreamCaptureBridge::emit_state_on_queue(std::int32_t state, std::int32_t code,
                                                         const std::string& message,
                                                         std::optional<std::uint64_t> generation) {
    LumarisGsStateCallback callback = nullptr;
    void* context = nullptr;
    {
        // The callback and its context are copied under the lock and used after it, so a callback
        // may call back into the bridge, for instance to read the state, without deadlocking on
        // the mutex.
        std::lock_guard lock(mutex_);
        if (generation && *generation != generation_) return false;
        state_ = state;
        if (callbacks_enabled_) {
            callback = callbacks_.state;
            context = callbacks_.context;
        }
    }
    // The text belongs to the bridge's side, so the pointer is good only during the call; an empty
    // message arrives as null.
    if (callback != nullptr) callback(context, state, code, message.empty() ? nullptr : message.c_str());
    return true;
}

void LumarisGameStreamCaptureBridge::count_dropped_frame() {
    std::lock_guard lock(mutex_);
    // The count stops at its maximum, as wrapping would turn a huge loss into a count of 0.
    if (dropped_since_last_frame_ != std::numeric_limits<std::uint32_t>::max()) ++dropped_since_last_frame_;
}

std::uint64_t LumarisGameStreamCaptureBridge::now_us() const {
    return platform_->clock->now_ns() / 1000;
}

std::int32_t LumarisGameStreamCaptureBridge::capture_state() {
    std::lock_guard lock(mutex_);
    return state_;
}

// Accepts a start and queues its first step. Starting again while starting or running returns 0
// and leaves the generation alone, so the capture under way is not disturbed; a stopping bridge,
// or one whose encoder is due for destruction, refuses.
std::int32_t LumarisGameStreamCaptureBridge::start() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (encoder_destroy_scheduled_) return LUMARIS_GS_CAPTURE_INVALID_STATE;
        if (state_ == LUMARIS_GS_CAPTURE_STARTING || state_ == LUMARIS_GS_CAPTURE_RUNNING) return 0;
        if (state_ == LUMARIS_GS_CAPTURE_STOPPING) return LUMARIS_GS_CAPTURE_INVALID_STATE;
        // The state changes here and not on the queue, so that a second caller sees a start in
        // progress at once. The new generation, set under the same lock, turns queued work of an
        // earlier one stale.
        state_ = LUMARIS_GS_CAPTURE_STARTING;
        generation = ++generation_;
        dropped_since_last_frame_ = 0;
        audio_output_enabled_ = false;
        sequence_ = 0;
        audio_sequence_ = 0;
    }
    capture_queue_->async([self = shared_from_this(), generation] {
        if (self->is_current_generation(generation)) self->begin_start_on_queue(generation);
    });
    return 0;
}

void LumarisGameStreamCaptureBridge::begin_start_on_queue(std::uint64_t generation) {
    // The state is already STARTING; this tells the callback, and ends the chain if the generation
    // has moved on since the step was queued.
    if (!emit_state_on_queue(LUMARIS_GS_CAPTURE_STARTING, 0, "Starting ScreenCaptureKit capture", generation)) return;
    acquire_start_token_on_queue(generation);
}

// Runs again from the top each time the breaker's transitions settle, so it may be entered several
// times for one start. A token of 0 means refused.
void LumarisGameStreamCaptureBridge::acquire_start_token_on_queue(std::uint64_t generation) {
    if (!is_current_generation(generation)) return;
    auto& health = process_capture_health();
    const auto token = health.begin_start();
    if (token == 0) {
        // The stop of the capture this one replaces may still be finishing: wait for it, unless
        // the breaker itself is what refuses.
        const bool waiting = health.when_transitions_settle([weak = weak_from_this(), generation] {
            if (const auto self = weak.lock()) {
                self->capture_queue_->async([self, generation] { self->acquire_start_token_on_queue(generation); });
            }
        });
        if (!waiting) {
            fail_on_queue(LUMARIS_GS_CAPTURE_CIRCUIT_OPEN, "ScreenCaptureKit is cooling down after a native timeout");
        }
        return;
    }
    {
        // The generation can change between the check at the top and this point. The lock is
        // released before the breaker is called, since the mutex is not held while calling out.
        std::unique_lock lock(mutex_);
        if (generation != generation_) {
            lock.unlock();
            health.finish_transition(token);
            return;
        }
        health_token_ = token;
    }
    platform_->screen_capture->get_shareable_content(
        false, true, [weak = weak_from_this(), generation, token](auto content) {
            const auto self = weak.lock();
            if (!self) {
                // With the bridge gone, this callback holds the last copy of the token and has to
                // give it up itself.
                process_capture_health().abandon_start(token);
                return;
            }
            self->capture_queue_->async([self, generation, token, content = std::move(content)] {
                self->continue_start_on_queue(generation, token, content);
            });
        });
}

void LumarisGameStreamCaptureBridge::continue_start_on_queue(
    std::uint64_t generation, std::uint64_t token,
    const std::expected<platform::ShareableContent, platform::CaptureError>& content) {
    auto& health = process_capture_health();
    // A superseded start abandons its token without reporting anything. The failures below belong
    // to the current start: they finish the transition first and then fail the bridge.
    if (!is_current_generation(generation)) {
        health.abandon_start(token);
        return;
    }
    if (!content) {
        health.finish_transition(token);
        fail_on_queue(capture_error_code(content.error(), LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE),
                      capture_error_description(content.error(), "No display is available"));
        return;
    }
    // display_from_content takes the front of this list as its last resort, which is undefined for
    // an empty one.
    if (content->displays.empty()) {
        health.finish_transition(token);
        fail_on_queue(LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE, "No display is available");
        return;
    }
    const auto display = display_from_content(*content);
    if (!display) {
        health.finish_transition(token);
        fail_on_queue(LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE, "The requested display is unavailable");
        return;
    }
    service::log::info(kLogTarget,
                       "[LumarisGameStream] capturing display {} (main={}, bounds={:.0f},{:.0f} {:.0f}x{:.0f})",
                       display->id, display->is_main ? 1 : 0, display->bounds.x, display->bounds.y,
                       display->bounds.width, display->bounds.height);
    LumarisGameStreamCaptureConfig config{};
    {
        std::lock_guard lock(mutex_);
        // Marks encoder work as pending under the same lock that copies the configuration. The
        // encoder is built from that copy, so a change to config_ in the meantime cannot mix old
        // and new values.
        encoder_control_pending_ = true;
        config = config_;
    }
    encoder_queue_->async([self = shared_from_this(), generation, token, display = *display, config] {
        std::int32_t result = LUMARIS_GS_CAPTURE_INVALID_STATE;
        bool usable = false;
        {
            // Time may have passed in the encoder queue, so the start is checked again before an
            // encoder is built for it.
            std::lock_guard lock(self->mutex_);
            usable = generation == self->generation_ && !self->encoder_destroy_scheduled_;
        }
        if (usable) result = self->create_encoder_for_config(config);
        // Back to the capture queue, where failures are handled and the chain goes on.
        self->capture_queue_->async([self, generation, token, display, result] {
            bool still_wanted = false;
            {
                std::lock_guard lock(self->mutex_);
                // Cleared before the check is acted on, so a superseded start does not leave the
                // flag set.
                self->encoder_control_pending_ = false;
                still_wanted = generation == self->generation_ && !self->encoder_destroy_scheduled_;
            }
            auto& breaker = process_capture_health();
            if (!still_wanted) {
                breaker.abandon_start(token);
                return;
            }
            if (result != 0) {
                breaker.finish_transition(token);
                self->fail_on_queue(result, fmt::format("VideoToolbox encoder creation failed ({})", result));
                return;
            }
            self->install_stream_on_queue(display, generation, token);
        });
    });
}

// Picks the display to capture; the list must not be empty. A requested display is replaced by the
// one it mirrors, and if that is not listed there is no fallback to another. With 0 the order is:
// the main display if it mirrors nothing, the first that mirrors nothing, the first of all. If
// display 5 is main but mirrors 7, and 7 mirrors nothing, the first loop finds none and the second
// returns 7.
std::optional<platform::CaptureDisplay> LumarisGameStreamCaptureBridge::display_from_content(
    const platform::ShareableContent& content) {
    std::uint32_t wanted = 0;
    {
        std::lock_guard lock(mutex_);
        wanted = config_.display_id;
    }
    auto& displays = *platform_->displays;
    if (wanted != 0) {
        const auto shown = follow_mirroring(displays, wanted);
        const auto found = std::ranges::find(content.displays, shown, &platform::CaptureDisplay::id);
        if (found == content.displays.end()) return std::nullopt;
        return *found;
    }
    const auto mirrors_nothing = [&](const platform::CaptureDisplay& display) {
        return displays.mirrors(display.id) == 0;
    };
    for (const auto& display : content.displays) {
        if (mirrors_nothing(display) && display.is_main) return display;
    }
    for (const auto& display : content.displays) {
        if (mirrors_nothing(display)) return display;
    }
    return content.displays.front();
}

// Runs on the encoder queue. An existing encoder is kept whatever the configuration says, so new
// settings take effect only once encoder_ has been reset.
std::int32_t LumarisGameStreamCaptureBridge::create_encoder_for_config(const LumarisGameStreamCaptureConfig& config) {
    if (encoder_) return 0;
    std::int32_t status = 0;
    encoder_.reset(lumaris_vt_encoder_create_for_pixel_format_and_codec(
        static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
        static_cast<std::int32_t>(config.fps), static_cast<std::int32_t>(config.bitrate_kbps),
        static_cast<std::int32_t>(config.keyframe_interval), platform::kPixelFormatNV12FullRange,
        config.codec == LUMARIS_GS_CODEC_HEVC ? kLumarisVTCodecHEVC : kLumarisVTCodecH264, &status));
    if (encoder_) return 0;
    // A null encoder with a status of 0 would look like success to the caller, so it gets a code
    // of its own.
    return status != 0 ? status : LUMARIS_GS_CAPTURE_ENCODER_CREATION_FAILED;
}

platform::StreamConfiguration LumarisGameStreamCaptureBridge::stream_configuration_on_queue() {
    std::lock_guard lock(mutex_);
    // The interval is rounded down to whole nanoseconds: 60 fps gives 16'666'666. fps must be at
    // least 1, which validation ensures. The pixel format has to stay the one the encoder is
    // created with.
    return platform::StreamConfiguration{
        .width = config_.width,
        .height = config_.height,
        .minimum_frame_interval = std::chrono::nanoseconds(1'000'000'000 / config_.fps),
        .pixel_format = platform::kPixelFormatNV12FullRange,
        .queue_depth = kStreamQueueDepth,
        .scales_to_fit = true,
        .shows_cursor = config_.shows_cursor != 0,
        .captures_audio = true,
        .sample_rate = kAudioSampleRate,
        .channel_count = kAudioChannels,
        .excludes_current_process_audio = true,
        .preserves_aspect_ratio = true,
        .best_capture_resolution = true,
    };
}

void LumarisGameStreamCaptureBridge::install_stream_on_queue(const platform::CaptureDisplay& display,
                                                             std::uint64_t generation, std::uint64_t health_token) {
    if (!is_current_generation(generation)) {
        process_capture_health().abandon_start(health_token);
        return;
    }
    // The configuration is read while this work is being queued, so the lifecycle queue works on a
    // fixed copy.
    lifecycle_queue_->async([self = shared_from_this(), display, generation, health_token,
                             configuration = stream_configuration_on_queue()] {
        self->install_stream_on_lifecycle_queue(display, generation, health_token, configuration);
    });
}

// Creates the stream, adds its outputs, publishes it in stream_ and starts it, in that order. The
// mutex is released during the platform calls, which is why the conditions are checked both before
// and after them.
void LumarisGameStreamCaptureBridge::install_stream_on_lifecycle_queue(
    const platform::CaptureDisplay& display, std::uint64_t generation, std::uint64_t health_token,
    const platform::StreamConfiguration& configuration) {
    auto& health = process_capture_health();
    bool starting = false;
    {
        std::lock_guard lock(mutex_);
        starting = generation == generation_ && state_ == LUMARIS_GS_CAPTURE_STARTING && !encoder_destroy_scheduled_;
    }
    if (!starting) {
        health.abandon_start(health_token);
        return;
    }
    const auto self = shared_from_this();
    auto stream = platform_->screen_capture->create_stream({display.id}, configuration, self);
    // Without the screen output there is nothing to encode, so this error ends the start. It is
    // handled on the capture queue, and by then the start may have been superseded.
    if (const auto error = stream->add_output(self, platform::StreamOutputType::Screen, capture_queue_)) {
        capture_queue_->async([self, generation, health_token, error = *error] {
            auto& breaker = process_capture_health();
            if (!self->is_current_generation(generation)) {
                breaker.abandon_start(health_token);
                return;
            }
            breaker.finish_transition(health_token);
            self->fail_on_queue(capture_error_code(error, LUMARIS_GS_CAPTURE_STREAM_ERROR),
                                capture_error_description(error, "Adding ScreenCaptureKit output failed"));
        });
        return;
    }
    bool audio_added = true;
    // Missing audio does not end the start: the stream goes on with video, and
    // audio_output_enabled_ records the difference.
    if (const auto error = stream->add_output(self, platform::StreamOutputType::Audio, audio_queue_)) {
        audio_added = false;
        service::log::warn(kLogTarget, "GameStream system audio is unavailable; continuing video-only (code={}): {}",
                           error->code,
                           capture_error_description(*error, "Adding ScreenCaptureKit audio output failed"));
    }
    bool installed = false;
    {
        // Checking and publishing share one lock, so another thread sees either no stream of this
        // start or the stream together with its audio flag.
        std::lock_guard lock(mutex_);
        installed = generation == generation_ && state_ == LUMARIS_GS_CAPTURE_STARTING && !encoder_destroy_scheduled_;
        if (installed) {
            stream_ = stream;
            audio_output_enabled_ = audio_added;
        }
    }
    if (!installed) {
        // This stream was neither published nor started, so taking off its outputs is enough. The
        // lambda's copy keeps it alive until that is done.
        cleanup_queue_->async([stream] {
            stream->remove_output(platform::StreamOutputType::Screen);
            stream->remove_output(platform::StreamOutputType::Audio);
        });
        health.abandon_start(health_token);
        return;
    }
    // Success changes nothing here: the state stays STARTING and the token is left open. An error
    // moves to the capture queue with a strong reference to the bridge.
    stream->start([weak = weak_from_this(), generation, health_token](std::optional<platform::CaptureError> error) {
        const auto owner = weak.lock();
        if (!owner || !error) return;
        owner->capture_queue_->async([owner, generation, health_token, error = *error] {
            if (!owner->is_current_generation(generation)) return;
            auto& breaker = process_capture_health();
            // A WindowServer failure is reported to the breaker as such, while another error just
            // finishes the transition. Code -3805 in the stream domain takes the first branch, and
            // the same code in another domain the second; the bridge fails with -3805 in both
            // cases.
            if (LumarisIsWindowServerCaptureFailure(error)) {
                breaker.report_failure(health_token, capture_failure::kWindowServer, false);
            } else {
                breaker.finish_transition(health_token);
            }
            owner->fail_on_queue(capture_error_code(error, LUMARIS_GS_CAPTURE_STREAM_ERROR), error.description);
        });
    });
}

}  // namespace lumaris::native::macos
