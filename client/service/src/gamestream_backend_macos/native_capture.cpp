/*
 * Owns one native capture bridge and carries what it delivers into the service. The bridge's
 * callbacks check each record, copy it and put it into the context's bounded queues or status
 * channel. Two atomics in the context steer the video: while keyframe_needed is set, other frames
 * are dropped, and outstanding_epoch holds the highest recovery epoch not yet answered by a queued
 * keyframe. The bridge gets only a raw pointer to the context, so the handle keeps the context
 * alive until the bridge is destroyed, or for the rest of the process if it cannot be.
 */
#include "gamestream_backend_macos/native_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "unicode_text.hpp"
#include "native_log.hpp"

namespace lumaris::service::macos_backend {
namespace {

using namespace std::chrono_literals;

constexpr char kLogTarget[] = "lumaris_service::gamestream_backend_macos";
// The smallest records the callbacks accept: a shorter one may lack fields they read, a longer one
// passes.
constexpr std::uint32_t kVideoFrameRecordSize = 80;
constexpr std::uint32_t kAudioFrameRecordSize = 56;
constexpr std::uint64_t kMaxAccessUnitBytes = 8'388'608;
// At 48,000 frames a second this is 100 ms, or 9,600 samples over two channels.
constexpr std::uint32_t kMaxAudioFrames = 4800;
constexpr std::uint32_t kSampleRate = 48'000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint64_t kKeyframeIntervalSeconds = 3600;
constexpr auto kDropPollInterval = 5ms;
constexpr int kDropPolls = 400;  // 2 s

CallbackContext* context_of(void* context) {
    return static_cast<CallbackContext*>(context);
}

void request_refresh(CallbackContext& context) {
    // The pointer is null before start has stored the bridge and after its release; the request is
    // then dropped.
    if (auto* native = context.native.load()) lumaris_gs_capture_request_refresh(native);
}

// A frame that cannot be used: unless nothing depends on it, the stream needs a keyframe.
void refuse_frame(CallbackContext& context, std::uint64_t recovery_epoch) {
    if (context.video.closed()) return;
    // A frame without an epoch, refused while no keyframe is awaited, is dropped with no further
    // effect.
    if (recovery_epoch == 0 && !context.keyframe_needed.load()) return;
    context.keyframe_needed.store(true);
    request_refresh(context);
}

void queue_full(CallbackContext& context, bool keyframe) {
    // The exchange tells whether this is the first frame lost. Later non-key frames are skipped
    // before they reach the queue, so one request is enough for them. A keyframe that does not fit
    // asks again, because the one awaited has just been lost and the next regular one may be an
    // hour away.
    const bool was_needed = context.keyframe_needed.exchange(true);
    if (keyframe || !was_needed) request_refresh(context);
}

void raise_outstanding_epoch(CallbackContext& context, std::uint64_t epoch) {
    // Raises the value and never lowers it: 5 replaces 3, but 3 leaves 5 alone. A failed exchange
    // reloads the current value, so the loop also ends when another thread has stored an equal or
    // higher epoch.
    auto current = context.outstanding_epoch.load();
    while (current < epoch && !context.outstanding_epoch.compare_exchange_weak(current, epoch)) {
    }
}

// Bridges that could not be destroyed, with their contexts: the bridge may still call back, so
// both stay alive, and reachable, until the process is gone: the list is never destroyed.
void keep_for_process(LumarisGsCapture* capture, std::shared_ptr<CallbackContext> context) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::pair<LumarisGsCapture*, std::shared_ptr<CallbackContext>>>;
    std::lock_guard lock(mutex);
    kept->emplace_back(capture, std::move(context));
}

}  // namespace

extern "C" void LumarisGsBackendFrameCallback(void* raw_context, const LumarisGsCapturedVideoFrame* frame) {
    auto* context = context_of(raw_context);
    // The size is tested before other fields are read, as a short record may end before them.
    if (context == nullptr || frame == nullptr || frame->struct_size < kVideoFrameRecordSize) return;
    // Noted before the frame is checked, so that the epoch of a refused frame still waits for a
    // keyframe.
    if (frame->recovery_epoch != 0) raise_outstanding_epoch(*context, frame->recovery_epoch);
    const bool valid = (frame->codec == LUMARIS_GS_CODEC_H264 || frame->codec == LUMARIS_GS_CODEC_HEVC) &&
                       frame->format == LUMARIS_GS_FRAME_FORMAT_ANNEX_B && frame->data != nullptr &&
                       frame->length >= 1 && frame->length <= kMaxAccessUnitBytes && frame->sequence != 0;
    if (!valid) {
        refuse_frame(*context, frame->recovery_epoch);
        return;
    }
    const bool keyframe = frame->is_keyframe != 0;
    // These frames build on pictures the viewer did not get, so they are useless until a keyframe
    // has been queued.
    if (!keyframe && context->keyframe_needed.load()) return;
    std::uint64_t epoch = frame->recovery_epoch;
    // A keyframe without an epoch answers the outstanding one: with 7 outstanding it is sent as 7,
    // and 7 is then cleared below.
    if (keyframe && epoch == 0) epoch = context->outstanding_epoch.load();
    // Tested before the copy, which can be megabytes, and not only by the send.
    if (context->video.closed()) return;

    // The bytes are copied, so the queued frame does not depend on the bridge's buffer after the
    // callback returns. An epoch of 0 means none and becomes an empty optional.
    GameStreamVideoFrame video{
        .data = SharedBytes::copy_of({frame->data, static_cast<std::size_t>(frame->length)}),
        .timestamp_us = frame->timestamp_us,
        .recovery_epoch = epoch != 0 ? std::optional(epoch) : std::nullopt,
        .width = frame->width,
        .height = frame->height,
        .encode_duration = frame->encode_duration,
        .is_h265 = frame->codec == LUMARIS_GS_CODEC_HEVC,
        .is_keyframe = keyframe,
    };
    auto validated = GameStreamVideoFrame::validate(std::move(video));
    if (!validated) {
        refuse_frame(*context, frame->recovery_epoch);
        return;
    }
    switch (context->video.try_send(std::move(*validated))) {
        case QueueSendResult::Sent:
            if (!keyframe) return;
            if (epoch != 0) {
                auto expected = epoch;
                // Clears the epoch only if it is still the one just answered. If 8 was raised
                // while the keyframe for 7 was being queued, 8 stays, and the test below asks for
                // another keyframe.
                context->outstanding_epoch.compare_exchange_strong(expected, 0);
            }
            if (context->outstanding_epoch.load() != 0) {
                context->keyframe_needed.store(true);
                request_refresh(*context);
            } else {
                // Reached only after a keyframe was queued with no epoch left open; from here
                // other frames pass again.
                context->keyframe_needed.store(false);
            }
            return;
        case QueueSendResult::Full:
            queue_full(*context, keyframe);
            return;
        case QueueSendResult::Closed:
            return;
    }
}

extern "C" void LumarisGsBackendAudioCallback(void* raw_context, const LumarisGsCapturedAudioFrame* frame) {
    auto* context = context_of(raw_context);
    if (context == nullptr || frame == nullptr || frame->struct_size < kAudioFrameRecordSize) return;
    // The counts must agree: 480 frames need exactly 960 samples. The product is taken in 64 bits,
    // and the sample count is bounded by the frame limit before it sizes the copy.
    if (frame->format != LUMARIS_GS_AUDIO_FORMAT_S16_INTERLEAVED || frame->frame_count < 1 ||
        frame->frame_count > kMaxAudioFrames || frame->channels != kChannels || frame->sample_rate != kSampleRate ||
        frame->sample_count != std::uint64_t{frame->frame_count} * kChannels || frame->samples == nullptr ||
        frame->sequence == 0) {
        return;
    }
    GameStreamAudioFrame audio;
    audio.samples.assign(frame->samples, frame->samples + frame->sample_count);
    audio.timestamp_us = frame->timestamp_us;
    // The result is ignored: a packet that does not fit is lost, and unlike video no later packet
    // here waits for a recovery.
    context->audio.try_send(std::move(audio));
}

extern "C" void LumarisGsBackendStateCallback(void* raw_context, std::int32_t state, std::int32_t code,
                                              const char* message) {
    auto* context = context_of(raw_context);
    if (context == nullptr) return;
    // The text is copied into the status, and a null message becomes an empty string.
    context->status.send(NativeStatus{state, code, message != nullptr ? unicode::to_valid_utf8(message) : std::string()});
}

GameStreamBackendError capture_status_error(std::int32_t status, std::string_view operation) {
    switch (status) {
        case LUMARIS_GS_CAPTURE_CIRCUIT_OPEN:
            return GameStreamBackendError::capture_failed(
                fmt::format("{}: the screen capture health circuit is open", operation));
        case LUMARIS_GS_CAPTURE_UNSUPPORTED:
            return GameStreamBackendError::capture_failed(fmt::format("{}: unsupported operation", operation));
        case LUMARIS_GS_CAPTURE_PERMISSION_DENIED:
            // The one case that drops the operation from the text, so a missing permission reads
            // the same wherever it is found.
            return GameStreamBackendError::permission_not_granted("screen capture");
        case LUMARIS_GS_CAPTURE_INVALID_STATE:
            return GameStreamBackendError::capture_failed(fmt::format("{}: invalid native state", operation));
        case LUMARIS_GS_CAPTURE_INVALID_ARGUMENT:
            return GameStreamBackendError::capture_failed(fmt::format("{}: invalid native argument", operation));
        default:
            return GameStreamBackendError::capture_failed(
                fmt::format("{}: native bridge returned {}", operation, status));
    }
}

LumarisGameStreamCaptureConfig native_config(const GameStreamCaptureDemand& demand, std::uint32_t display_id) {
    // Keyframes only when they are asked for: one an hour otherwise.
    const auto interval = std::clamp<std::uint64_t>(std::uint64_t{demand.fps} * kKeyframeIntervalSeconds, 1,
                                                    std::numeric_limits<std::uint32_t>::max());
    return LumarisGameStreamCaptureConfig{
        .struct_size = sizeof(LumarisGameStreamCaptureConfig),
        .display_id = display_id,
        .width = demand.width,
        .height = demand.height,
        .fps = demand.fps,
        .bitrate_kbps = demand.bitrate_kbps,
        .keyframe_interval = static_cast<std::uint32_t>(interval),
        .shows_cursor = demand.capture_cursor ? 1 : 0,
        .codec = demand.codec == GsVideoCodec::H265 ? LUMARIS_GS_CODEC_HEVC : LUMARIS_GS_CODEC_H264,
    };
}

// Idle counts as ended, so a bridge that is not running can be destroyed without waiting out the
// poll.
bool is_terminal(std::int32_t state) {
    return state == LUMARIS_GS_CAPTURE_IDLE || state == LUMARIS_GS_CAPTURE_STOPPED ||
           state == LUMARIS_GS_CAPTURE_FAILED;
}

GameStreamBackendResult<NativeCaptureHandle> NativeCaptureHandle::start(const LumarisGameStreamCaptureConfig& config,
                                                                        std::shared_ptr<CallbackContext> context) {
    std::int32_t error = 0;
    // The context is passed as a raw pointer and gains no reference from it, hence the handle
    // below must hold one for as long as the bridge may call back.
    auto* capture = lumaris_gs_capture_create(&config, &LumarisGsBackendFrameCallback, &LumarisGsBackendAudioCallback,
                                              &LumarisGsBackendStateCallback, context.get(), &error);
    if (capture == nullptr) return std::unexpected(capture_status_error(error, "create capture"));
    // Stored before the start, so that the first frame callback can already ask for a refresh.
    context->native.store(capture);
    // Built before the start on purpose: if the start fails, the handle's destructor stops and
    // destroys the bridge.
    NativeCaptureHandle handle(capture, std::move(context));
    if (const auto started = lumaris_gs_capture_start(capture); started != 0) {
        return std::unexpected(capture_status_error(started, "start capture"));
    }
    return handle;
}

// The source is left with a null bridge, which makes its destructor do nothing.
NativeCaptureHandle::NativeCaptureHandle(NativeCaptureHandle&& other) noexcept
    : capture_(std::exchange(other.capture_, nullptr)), context_(std::move(other.context_)) {}

NativeCaptureHandle::~NativeCaptureHandle() {
    shutdown_for_drop();
}

void NativeCaptureHandle::release_context() {
    auto expected = capture_;
    // Cleared only if it still names this bridge, since the context is shared and may have been
    // given another one. This comes before the reset, which may free the context.
    context_->native.compare_exchange_strong(expected, nullptr);
    context_.reset();
    capture_ = nullptr;
}

GameStreamBackendResult<void> NativeCaptureHandle::destroy() {
    if (capture_ == nullptr) return {};
    // On failure the bridge and the context both stay in the handle, so the caller can try again
    // or keep them for the process.
    if (const auto destroyed = lumaris_gs_capture_destroy(capture_); destroyed != 0) {
        return std::unexpected(capture_status_error(destroyed, "destroy capture"));
    }
    release_context();
    return {};
}

void NativeCaptureHandle::shutdown_for_drop() {
    if (capture_ == nullptr) return;
    // The stop's status is not used; the state polled below decides whether the bridge has ended.
    // The polling sleeps on the calling thread.
    lumaris_gs_capture_stop(capture_);
    bool ended = is_terminal(lumaris_gs_capture_get_state(capture_));
    for (int poll = 0; !ended && poll < kDropPolls; ++poll) {
        std::this_thread::sleep_for(kDropPollInterval);
        ended = is_terminal(lumaris_gs_capture_get_state(capture_));
    }
    if (ended) {
        const auto destroyed = destroy();
        if (destroyed) return;
        log::error(kLogTarget, "{}", destroyed.error().message());
    }
    // Reached when the bridge did not end in time or refused to be destroyed. The context goes
    // along because a callback may still use it.
    keep_for_process(capture_, std::move(context_));
    capture_ = nullptr;
}

}  // namespace lumaris::service::macos_backend
