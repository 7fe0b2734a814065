/*
 * Turns captured system audio into interleaved 16-bit stereo and hands it to the registered audio
 * callback. A sample passes a row of format and layout checks, is converted, then gets a timestamp
 * and a sequence number. A sample that breaks the expected format switches audio off for that
 * stream, and a job on the cleanup queue then removes the audio output. The mutex is held only for
 * short reads and updates of shared state, so the stream and state are checked once more right
 * before delivery.
 */
#include <limits>

#include "capture_pcm.hpp"
#include "gamestream_capture_bridge.hpp"
#include "native_log.hpp"

namespace lumaris::native::macos {
namespace {

constexpr char kGamestreamCaptureBridgeAudioLogTarget[] = "lumaris_native::macos";
// At 48 kHz, 4800 frames are 100 ms of sound; a buffer of exactly 4800 still passes.
constexpr std::uint32_t kMaxAudioFrames = 4800;
constexpr double kSampleRate = 48'000;
constexpr std::uint32_t kChannels = 2;
constexpr std::size_t kMinBufferListBytes = 24;
constexpr std::size_t kMaxBufferListBytes = 4096;

}  // namespace

void LumarisGameStreamCaptureBridge::process_audio_sample_buffer(platform::CaptureStream& stream,
                                                                 const platform::AudioSample& sample) {
    // Samples that are invalid or not ready are skipped quietly and leave audio enabled.
    if (!sample.valid || !sample.data_ready) return;
    {
        std::lock_guard lock(mutex_);
        if (stream_.get() != &stream || state_ != LUMARIS_GS_CAPTURE_RUNNING || !audio_output_enabled_ ||
            !callbacks_enabled_) {
            return;
        }
    }
    // An empty buffer is not an error, so it must be caught before the checks below that can end
    // audio.
    if (sample.frame_count == 0) return;
    if (sample.frame_count > kMaxAudioFrames) {
        schedule_audio_failure_for_stream(stream, "ScreenCaptureKit returned an invalid audio frame count",
                                          LUMARIS_GS_CAPTURE_STREAM_ERROR);
        return;
    }
    // The rate is compared exactly and nothing is resampled: 44.1 kHz or mono input ends audio for
    // this stream.
    if (!sample.format || sample.format->sample_rate != kSampleRate || sample.format->channels != kChannels) {
        schedule_audio_failure_for_stream(stream, "ScreenCaptureKit returned audio other than 48 kHz stereo PCM",
                                          LUMARIS_GS_CAPTURE_STREAM_ERROR);
        return;
    }
    const auto [size_status, list_bytes] = sample.buffer_list_size();
    if (size_status != 0 || list_bytes < kMinBufferListBytes || list_bytes > kMaxBufferListBytes) {
        schedule_audio_failure_for_stream(stream, "ScreenCaptureKit audio buffer discovery failed",
                                          size_status != 0 ? size_status : LUMARIS_GS_CAPTURE_STREAM_ERROR);
        return;
    }
    if (sample.fill_status != 0 || !sample.has_block_buffer) {
        schedule_audio_failure_for_stream(
            stream, "Reading ScreenCaptureKit audio buffers failed",
            sample.fill_status != 0 ? sample.fill_status : LUMARIS_GS_CAPTURE_STREAM_ERROR);
        return;
    }
    const auto samples = interleaved_stereo_s16(*sample.format, sample.frame_count, sample.buffers);
    if (!samples) {
        schedule_audio_failure_for_stream(stream, "ScreenCaptureKit returned an unsupported PCM layout",
                                          LUMARIS_GS_CAPTURE_STREAM_ERROR);
        return;
    }
    // Without a timestamp the frame is dropped but audio goes on. This comes before the sequence
    // step, so such a frame uses up no number.
    const auto timestamp = timestamp_microseconds_for_sample(sample.presentation_time);
    if (!timestamp) return;

    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbers start at 1, which leaves 0 free to mean that the counter has reached its maximum
        // and must not wrap.
        if (audio_sequence_ != std::numeric_limits<std::uint64_t>::max()) sequence = ++audio_sequence_;
    }
    if (sequence == 0) {
        schedule_audio_failure_for_stream(stream, "Audio frame sequence exhausted", LUMARIS_GS_CAPTURE_STREAM_ERROR);
        return;
    }
    // The frame points into samples, a local of this method, so the callback has to copy whatever
    // it needs after it returns.
    const LumarisGsCapturedAudioFrame frame{
        .struct_size = sizeof(LumarisGsCapturedAudioFrame),
        .format = LUMARIS_GS_AUDIO_FORMAT_S16_INTERLEAVED,
        .sample_rate = static_cast<std::uint32_t>(kSampleRate),
        .channels = kChannels,
        .frame_count = sample.frame_count,
        .samples = samples->data(),
        .sample_count = samples->size(),
        .timestamp_us = *timestamp,
        .sequence = sequence,
    };
    LumarisGsAudioCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The lock was released during conversion, so a stop or a stream change may have happened
        // since the first check. Callback and context are read together here and called without
        // the lock.
        if (callbacks_enabled_ && state_ == LUMARIS_GS_CAPTURE_RUNNING && stream_.get() == &stream) {
            callback = callbacks_.audio;
            context = callbacks_.context;
        }
    }
    if (callback != nullptr) callback(context, &frame);
}

// Audio problems end audio, once per stream, and leave the video running.
void LumarisGameStreamCaptureBridge::schedule_audio_failure_for_stream(platform::CaptureStream& stream,
                                                                       const std::string& message, std::int32_t code) {
    {
        std::lock_guard lock(mutex_);
        // Clearing the flag in the same locked section as the test lets just one caller through;
        // later failures on this stream return here without logging or queueing another removal.
        if (stream_.get() != &stream || !audio_output_enabled_) return;
        audio_output_enabled_ = false;
    }
    service::log::warn(kGamestreamCaptureBridgeAudioLogTarget,
                       "GameStream system audio disabled; video capture will continue (code={}): {}", code, message);
    // The captured shared pointer keeps the stream alive until the removal has run, even if the
    // bridge has let go of it.
    cleanup_queue_->async([stream = stream.shared_from_this()] {
        if (const auto error = stream->remove_output(platform::StreamOutputType::Audio)) {
            service::log::warn(kGamestreamCaptureBridgeAudioLogTarget,
                               "Removing failed GameStream audio output also failed (code={}): {}", error->code,
                               error->description);
        }
    });
}

}  // namespace lumaris::native::macos
