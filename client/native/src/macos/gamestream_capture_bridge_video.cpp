/*
 * Carries screen samples through the encoder to the frame callback, one frame at a time. A usable
 * sample becomes a work item with a token and a copy of the settings, is encoded on the encoder
 * queue, and returns to the capture queue to be checked, numbered and delivered. Samples that
 * arrive while an encode or a reconfiguration is pending are dropped and counted, not queued.
 * Token and generation show at each hop whether a result still belongs to the current session, and
 * a watchdog ends the session if an encode hangs.
 */
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "capture_access_unit.hpp"
#include "capture_health_breaker.hpp"
#include "gamestream_capture_bridge.hpp"
#include "native_log.hpp"

namespace lumaris::native::macos {
namespace {

using namespace std::chrono_literals;

constexpr char kVideoBridgeLogTarget[] = "lumaris_native::macos";
constexpr std::uint32_t kMaxSampleDimension = 65535;
constexpr auto kEncoderWatchdog = 1500ms;

bool usable_dimension(std::uint32_t value) {
    // Even values from 2 to 65534 pass. NV12 stores colour at half the width and height, so odd
    // sizes do not fit.
    return value >= 1 && value <= kMaxSampleDimension && value % 2 == 0;
}

bool sample_is_usable(const platform::ScreenSample& sample) {
    // A sample without a status is taken as usable; only the three statuses below rule one out.
    if (!sample.frame_status) return true;
    const auto status = *sample.frame_status;
    return status != platform::frame_status::kBlank && status != platform::frame_status::kSuspended &&
           status != platform::frame_status::kStopped;
}

bool is_capturing(std::int32_t state) {
    return state == LUMARIS_GS_CAPTURE_STARTING || state == LUMARIS_GS_CAPTURE_RUNNING;
}

}  // namespace

// Owns an encoder record on its way to the capture queue; frees it on every path.
struct LumarisGameStreamCaptureBridge::EncodedFrame {
    // Pass this around by shared pointer and do not copy it, since each copy's destructor would
    // free the same record.
    LumarisVTEncodedFrameV2 record{kLumarisVTEncodedFrameSize};
    ~EncodedFrame() { lumaris_vt_encoded_frame_v2_free(&record); }
};

void LumarisGameStreamCaptureBridge::did_output_sample(platform::CaptureStream& stream,
                                                       const platform::SampleBuffer& sample,
                                                       platform::StreamOutputType type) {
    // Audio leaves before the checks below, so a bad audio sample does not add to the count of
    // dropped video frames.
    if (type == platform::StreamOutputType::Audio) {
        if (const auto* audio = std::get_if<platform::AudioSample>(&sample))
            process_audio_sample_buffer(stream, *audio);
        return;
    }
    const auto* screen = std::get_if<platform::ScreenSample>(&sample);
    std::shared_ptr<platform::CaptureStream> active;
    {
        std::lock_guard lock(mutex_);
        // The local copy keeps the stream alive for the rest of the call, even if a teardown
        // clears stream_ meanwhile.
        active = stream_;
    }
    if (type != platform::StreamOutputType::Screen || screen == nullptr || active.get() != &stream || !screen->valid ||
        !screen->data_ready || !sample_is_usable(*screen)) {
        count_dropped_frame();
        return;
    }
    process_screen_sample_on_queue(active, *screen);
}

// Converts media time to microseconds, rounding halves up. A value of 2 at timescale 3 gives
// 666666 with remainder 2; twice the remainder is 4, which is at least 3, so the result is 666667.
// Invalid, negative or non-numeric times fall back to the current clock.
std::optional<std::uint64_t> LumarisGameStreamCaptureBridge::timestamp_microseconds_for_sample(
    const platform::MediaTime& time) const {
    if (!time.valid || !time.numeric || time.value < 0 || time.timescale <= 0) return now_us();
    // The product is formed in 128 bits because multiplying by a million can exceed 64.
    const __int128 scaled = static_cast<__int128>(time.value) * 1'000'000;
    __int128 micros = scaled / time.timescale;
    if ((scaled % time.timescale) * 2 >= time.timescale) ++micros;
    // The limit is the signed maximum although the result is unsigned; anything larger yields no
    // timestamp.
    if (micros > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(micros);
}

void LumarisGameStreamCaptureBridge::process_screen_sample_on_queue(
    const std::shared_ptr<platform::CaptureStream>& stream, const platform::ScreenSample& sample) {
    {
        std::lock_guard lock(mutex_);
        // Checked ahead of the image tests so that frames arriving after the end are neither
        // counted as dropped nor reported as failures.
        if (!is_capturing(state_) || encoder_destroy_scheduled_) return;
    }
    const auto& image = sample.image;
    if (!image || !usable_dimension(image->width) || !usable_dimension(image->height)) {
        count_dropped_frame();
        return;
    }
    if (image->pixel_format != platform::kPixelFormatNV12FullRange &&
        image->pixel_format != platform::kPixelFormatNV12VideoRange) {
        fail_on_queue(LUMARIS_GS_CAPTURE_STREAM_ERROR, "ScreenCaptureKit returned a non-NV12 frame");
        return;
    }
    EncodeWork work;
    {
        std::lock_guard lock(mutex_);
        // With one encode in flight at most, a slow encoder costs frames but builds up no backlog.
        // The drop counter stops at its maximum and does not wrap.
        if (!is_capturing(state_) || encoder_destroy_scheduled_ || encoder_in_flight_ || encoder_control_pending_) {
            if (dropped_since_last_frame_ != std::numeric_limits<std::uint32_t>::max()) ++dropped_since_last_frame_;
            return;
        }
        encoder_in_flight_ = true;
        encoder_work_token_ = next_token(encoder_work_token_);
        work.token = encoder_work_token_;
        work.generation = generation_;
        work.config = config_;
        // The request flags are read here but not cleared; that waits until a keyframe has come
        // out, so a dropped frame does not lose the request.
        work.force_keyframe = force_initial_idr_ || pending_recovery_epoch_ != 0;
        work.requested_epoch = pending_recovery_epoch_;
    }
    // With 1920x1080 configured and a 1280x720 image, this frame gets a new encoder at 1280x720
    // and starts with a keyframe. config_ itself changes only once the encode has returned.
    if (image->width != work.config.width || image->height != work.config.height) {
        service::log::info(kVideoBridgeLogTarget,
                           "GameStream capture size changed to {}x{} (configured {}x{}); re-creating the encoder on "
                           "its isolated queue",
                           image->width, image->height, work.config.width, work.config.height);
        work.force_keyframe = true;
        work.recreate_encoder = true;
        work.config.width = image->width;
        work.config.height = image->height;
    }
    const auto timestamp = timestamp_microseconds_for_sample(sample.presentation_time);
    if (!timestamp) {
        {
            std::lock_guard lock(mutex_);
            // No encode job will be queued for this frame, so the flag has to be released here.
            if (work.token == encoder_work_token_) encoder_in_flight_ = false;
        }
        fail_on_queue(LUMARIS_GS_CAPTURE_STREAM_ERROR, "Capture timestamp exceeds VideoToolbox range");
        return;
    }
    work.timestamp_us = *timestamp;
    work.buffer = image;
    work.stream = stream;
    encoder_queue_->async([self = shared_from_this(), work] { self->encode_on_queue(work); });
    // Scheduled for each encode. The weak pointer lets the bridge go away before the timer fires.
    capture_queue_->after(kEncoderWatchdog,
                          [weak = weak_from_this(), generation = work.generation, token = work.token] {
                              if (const auto self = weak.lock())
                                  self->check_encoder_watchdog_on_queue(generation, token);
                          });
}

void LumarisGameStreamCaptureBridge::check_encoder_watchdog_on_queue(std::uint64_t generation, std::uint64_t token) {
    {
        std::lock_guard lock(mutex_);
        // Still in flight under the same token means this very encode has not finished. A
        // completed one has cleared the flag, and a later one has another token.
        if (generation != generation_ || token != encoder_work_token_ || !encoder_in_flight_ || !is_capturing(state_)) {
            return;
        }
    }
    process_capture_health().report_failure(0, capture_failure::kVideoToolbox, false);
    fail_on_queue(LUMARIS_GS_CAPTURE_TIMED_OUT, "VideoToolbox encoder queue timed out");
}

void LumarisGameStreamCaptureBridge::encode_on_queue(const EncodeWork& work) {
    const auto encode_start = now_us();
    // Takes the lock on each call, so the answer can change between calls. It spares the encoder
    // work for a session that has ended.
    const auto still_wanted = [&] {
        std::lock_guard lock(mutex_);
        return work.generation == generation_ && work.token == encoder_work_token_ && !encoder_destroy_scheduled_;
    };
    auto encoded = std::make_shared<EncodedFrame>();
    std::int32_t status = LUMARIS_GS_CAPTURE_INVALID_STATE;
    if (still_wanted()) {
        bool usable = !work.recreate_encoder;
        if (work.recreate_encoder) {
            encoder_.reset();
            // Asked again after the old encoder is gone, so that no new one is built when a
            // teardown began in the meantime.
            if (still_wanted()) {
                status = create_encoder_for_config(work.config);
                usable = status == 0;
            }
        }
        // With no encoder the status stays INVALID_STATE, which the completion step treats as a
        // failure if the session is still current.
        if (usable && encoder_) {
            status = lumaris_vt_encoder_encode_pixel_buffer_v2(encoder_.get(), work.buffer, work.timestamp_us,
                                                               work.force_keyframe ? 1 : 0, &encoded->record);
        }
    }
    const auto encode_end = now_us();
    auto completed = work;
    // The copy sent back drops its image reference, so the pixel buffer is not held while the
    // completion waits in the queue.
    completed.buffer.reset();
    capture_queue_->async([self = shared_from_this(), completed, encoded, status, encode_start, encode_end] {
        self->complete_encoded_frame_on_queue(completed, encoded, status, encode_start, encode_end);
    });
}

void LumarisGameStreamCaptureBridge::complete_encoded_frame_on_queue(const EncodeWork& work,
                                                                     std::shared_ptr<EncodedFrame> encoded,
                                                                     std::int32_t status, std::uint64_t encode_start,
                                                                     std::uint64_t encode_end) {
    {
        std::lock_guard lock(mutex_);
        // The in-flight flag belongs to the job with the current token, so an outdated completion
        // leaves it alone.
        if (work.token != encoder_work_token_) return;
        encoder_in_flight_ = false;
        if (work.generation != generation_ || !is_capturing(state_) || stream_ != work.stream ||
            encoder_destroy_scheduled_) {
            return;
        }
        // A dropped frame still proves that the encoder runs at this size. Without storing it, the
        // next frame would differ from config_ again and re-create the encoder.
        if (status == 0 || status == vt_status::kFrameDropped) {
            config_.width = work.config.width;
            config_.height = work.config.height;
        }
    }
    if (status == vt_status::kFrameDropped) {
        count_dropped_frame();
        return;
    }
    if (status != 0) {
        if (status == vt_status::kEncoderUnusable) {
            process_capture_health().report_failure(0, capture_failure::kVideoToolbox, false);
        }
        fail_on_queue(status, fmt::format("VideoToolbox encode failed ({})", status));
        return;
    }
    auto unit = annex_b_access_unit(encoded->record);
    encoded.reset();
    if (!unit) {
        fail_on_queue(unit.error(), fmt::format("VideoToolbox returned malformed {}",
                                                work.config.codec == LUMARIS_GS_CODEC_HEVC ? "H.265" : "H.264"));
        return;
    }

    LumarisGsCapturedVideoFrame frame{};
    std::uint64_t health_token = 0;
    {
        std::unique_lock lock(mutex_);
        if (unit->is_keyframe) {
            force_initial_idr_ = false;
            if (work.requested_epoch != 0) {
                // Only the epoch this frame was asked for is cleared. If epoch 5 was requested and
                // 7 arrived during the encode, 5 is acknowledged and 7 stays pending, so the next
                // encoded frame is forced as well.
                if (pending_recovery_epoch_ == work.requested_epoch) pending_recovery_epoch_ = 0;
                last_acknowledged_recovery_epoch_ = std::max(last_acknowledged_recovery_epoch_, work.requested_epoch);
                frame.recovery_epoch = work.requested_epoch;
            }
        }
        // Zero appears only when the counter wraps, so delivered frames are numbered from 1. The
        // lock is released first because fail_on_queue takes it too.
        if (++sequence_ == 0) {
            lock.unlock();
            fail_on_queue(LUMARIS_GS_CAPTURE_STREAM_ERROR, "Encoded frame sequence exhausted");
            return;
        }
        frame.sequence = sequence_;
        // Reports the drops since the previous numbered frame and starts the count again from 0.
        frame.dropped_since_last_frame = std::exchange(dropped_since_last_frame_, 0);
        health_token = health_token_;
    }
    frame.struct_size = sizeof(LumarisGsCapturedVideoFrame);
    frame.codec = work.config.codec == LUMARIS_GS_CODEC_HEVC ? LUMARIS_GS_CODEC_HEVC : LUMARIS_GS_CODEC_H264;
    frame.format = LUMARIS_GS_FRAME_FORMAT_ANNEX_B;
    frame.width = work.config.width;
    frame.height = work.config.height;
    // The data pointer refers to unit, a local of this method, so it must not be used after the
    // callback returns.
    frame.data = unit->bytes.data();
    frame.length = unit->bytes.size();
    frame.timestamp_us = work.timestamp_us;
    // Clamped at both ends: a clock that moved backwards gives 0, and a duration too long for 32
    // bits gives the maximum.
    frame.encode_duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        encode_end >= encode_start ? encode_end - encode_start : 0, std::numeric_limits<std::uint32_t>::max()));
    frame.is_keyframe = unit->is_keyframe ? 1 : 0;

    // An encoded frame is the proof that a start worked, so the breaker hears of it before the
    // transition is closed.
    if (health_token != 0) {
        auto& health = process_capture_health();
        health.report_usable_frame(health_token);
        health.finish_transition(health_token);
    }
    {
        std::unique_lock lock(mutex_);
        const bool first_frame = state_ == LUMARIS_GS_CAPTURE_STARTING && work.generation == generation_;
        lock.unlock();
        if (first_frame) {
            // RUNNING is emitted before the frame itself is handed over, and without holding the
            // lock.
            emit_state_on_queue(LUMARIS_GS_CAPTURE_RUNNING, 0, "ScreenCaptureKit delivered its first encoded frame",
                                work.generation);
        }
    }
    LumarisGsFrameCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The lock has been released since the last check, so a stop in between, which raises
        // generation_, keeps this frame from being delivered.
        if (callbacks_enabled_ && work.generation == generation_ && stream_ == work.stream) {
            callback = callbacks_.frame;
            context = callbacks_.context;
        }
    }
    if (callback != nullptr) callback(context, &frame);
}

}  // namespace lumaris::native::macos
