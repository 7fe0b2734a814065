/*
 * Turns one image into one access unit by making a session with asynchronous output look
 * synchronous. An encode marks a new token as pending in the shared callback state, submits the
 * image with the state's mutex released, then waits. The output handler copies the sample into its
 * own record, stores that in the slot if the token is still pending, and wakes the waiter, which
 * moves the record to the caller. The encoder lock is taken before the callback mutex and keeps
 * encodes one at a time; the handler takes only the callback mutex.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vt_encoder.hpp"

namespace lumaris::native::macos {
namespace {

constexpr std::uint64_t kMaxAccessUnitBytes = 268'435'456;
constexpr std::int32_t kMicrosecondTimescale = 1'000'000;
constexpr std::chrono::milliseconds kOutputWait{500};

// A heap copy of the bytes: -20001 for none, -20004 when memory is short.
std::int32_t lumaris_vt_copy_bytes(std::span<const std::uint8_t> bytes, std::uint8_t*& copy, std::uint64_t& length) {
    if (bytes.empty() || bytes.data() == nullptr) return vt_status::kInvalidArgument;
    copy = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (copy == nullptr) return vt_status::kAllocationFailed;
    std::memcpy(copy, bytes.data(), bytes.size());
    length = bytes.size();
    return 0;
}

// A sample without the not-sync mark counts as a keyframe, the same as one that carries it as
// false.
bool lumaris_vt_sample_is_keyframe(const platform::EncodedSample& sample) {
    return !sample.not_sync.has_value() || !*sample.not_sync;
}

// The access unit and its parameter sets in a record of the caller's.
std::int32_t build_record(std::int32_t codec, const platform::EncodedSample& sample, LumarisVTEncodedFrameV2& record) {
    // A failure may come after some buffers are already filled. The output handler stores the
    // record in the slot even so, and the waiter frees it when it clears the pending frame.
    if (!sample.data_ready || sample.data.empty() || sample.data.size() > kMaxAccessUnitBytes)
        return vt_status::kNoData;
    if (const auto copied = lumaris_vt_copy_bytes(sample.data, record.data, record.data_length); copied != 0) {
        return copied;
    }
    if (!sample.has_format) return vt_status::kNoFormat;
    const auto first = sample.parameter_set(0);
    if (first.status != 0) return first.status;
    if (first.nal_length_size < 1 || first.nal_length_size > 4) return vt_status::kNoFormat;
    if (codec != kLumarisVTCodecH264 && codec != kLumarisVTCodecHEVC) return vt_status::kInvalidArgument;
    record.codec = codec;
    record.nal_length_size = first.nal_length_size;
    record.is_keyframe = lumaris_vt_sample_is_keyframe(sample) ? 1 : 0;

    // Parameter sets are read in index order: VPS, SPS, PPS for HEVC and SPS, PPS for H.264, so
    // index 1 is the SPS in one and the PPS in the other. The targets refer to the record's own
    // fields and must keep this order.
    const bool hevc = codec == kLumarisVTCodecHEVC;
    const std::size_t needed = hevc ? 3 : 2;
    if (first.count < needed) return vt_status::kNoParameterSets;
    struct Target {
        std::uint8_t*& bytes;
        std::uint64_t& length;
    };
    std::vector<Target> targets;
    if (hevc) targets.push_back({record.vps, record.vps_length});
    targets.push_back({record.sps, record.sps_length});
    targets.push_back({record.pps, record.pps_length});
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const auto set = sample.parameter_set(index);
        if (set.status != 0) return set.status;
        if (set.bytes.empty()) return vt_status::kNoParameterSets;
        if (const auto copied = lumaris_vt_copy_bytes(set.bytes, targets[index].bytes, targets[index].length);
            copied != 0) {
            return copied;
        }
    }
    return 0;
}

// Waits for the output of `token`, at most 500 ms on the platform's clock. Under the encoder lock.
bool lumaris_vt_wait_for_callback_locked(LumarisVTEncoder& encoder, std::unique_lock<std::mutex>& callback_lock,
                                         std::uint64_t token) {
    auto& state = *encoder.callback;
    // The timer holds a weak reference, so it does not keep the state alive, and checks the token,
    // so it cannot end a later wait: if frame 7 completes after 10 ms and frame 12 is pending when
    // frame 7's timer fires, the timer returns without effect.
    encoder.platform->timers->schedule(kOutputWait, [weak = std::weak_ptr(encoder.callback), token] {
        const auto expired = weak.lock();
        if (!expired) return;
        std::lock_guard lock(expired->mutex);
        if (!expired->pending || expired->pending_token != token) return;
        expired->timed_out_token = token;
        expired->completion.notify_all();
    });
    state.completion.wait(callback_lock, [&] { return state.completed || state.timed_out_token == token; });
    return state.completed;
}

}  // namespace

// Frees whatever the slot still holds, so a record meant for the caller must be moved out first.
void lumaris_vt_clear_pending_locked(LumarisVTCallbackState& state, std::uint64_t token) {
    if (!state.pending || state.pending_token != token) return;
    lumaris_vt_encoded_frame_v2_free(&state.slot);
    state.pending = false;
    state.pending_token = 0;
    state.status = vt_status::kNoOutput;
}

void lumaris_vt_output_callback(const std::shared_ptr<LumarisVTCallbackState>& state, std::uint64_t token,
                                std::int32_t status, bool dropped, const platform::EncodedSample* sample) {
    if (!state || token == 0) return;
    LumarisVTEncodedFrameV2 record{kLumarisVTEncodedFrameSize};
    std::int32_t result = status;
    if (result == 0 && dropped) result = vt_status::kFrameDropped;
    // A nonzero status wins over the dropped flag, and the sample is read only when neither is
    // set. The copy is made before the mutex is taken, so it does not hold up the waiter or the
    // timer.
    if (result == 0) result = sample != nullptr ? build_record(state->codec, *sample, record) : vt_status::kNoData;

    std::lock_guard lock(state->mutex);
    if (!state->pending || state->completed || token != state->pending_token) {
        // The wait for this frame has ended: the output belongs to no one.
        lumaris_vt_encoded_frame_v2_free(&record);
        return;
    }
    lumaris_vt_encoded_frame_v2_free(&state->slot);
    state->slot = record;
    state->status = result;
    state->completed = true;
    state->completion.notify_all();
}

}  // namespace lumaris::native::macos

using namespace lumaris::native::macos;

namespace {

bool buffer_matches(const LumarisVTEncoder& encoder, const lumaris::platform::PixelBuffer& buffer) {
    using namespace lumaris::platform;
    const auto width = static_cast<std::uint32_t>(encoder.width);
    const auto height = static_cast<std::uint32_t>(encoder.height);
    if (buffer.width != width || buffer.height != height) return false;
    if (buffer.pixel_format == kPixelFormatBGRA) return true;
    if (buffer.pixel_format != kPixelFormatNV12FullRange && buffer.pixel_format != kPixelFormatNV12VideoRange) {
        return false;
    }
    // The chroma plane is half the size in each direction, rounded up: a 1919x1079 image needs a
    // second plane of 960x540.
    return buffer.planes.size() == 2 && buffer.planes[0].width == width && buffer.planes[0].height == height &&
           buffer.planes[1].width == (width + 1) / 2 && buffer.planes[1].height == (height + 1) / 2;
}

std::int32_t lumaris_vt_encode_pixel_buffer_locked(LumarisVTEncoder& encoder, const LumarisPixelBufferRef& buffer,
                                                   std::uint64_t timestamp_us, bool force_keyframe,
                                                   LumarisVTEncodedFrameV2& frame) {
    if (encoder.failed || !encoder.session) return vt_status::kEncoderUnusable;
    if (!buffer_matches(encoder, *buffer)) return vt_status::kInvalidArgument;
    auto& state = *encoder.callback;
    std::unique_lock callback_lock(state.mutex);
    lumaris_vt_encoded_frame_v2_free(&state.slot);
    // The output handler ignores token 0, so the counter wraps to 1.
    state.next_token = state.next_token == UINT64_MAX ? 1 : state.next_token + 1;
    const auto token = state.next_token;
    state.pending_token = token;
    state.pending = true;
    state.completed = false;
    state.status = vt_status::kNoOutput;
    // Released for the submission, since the output handler takes this mutex and may run before
    // encode_frame returns. The output is then already marked completed when the wait begins, and
    // the wait ends at once.
    callback_lock.unlock();

    const lumaris::platform::MediaTime presentation{static_cast<std::int64_t>(timestamp_us), kMicrosecondTimescale,
                                                    true, true};
    const lumaris::platform::MediaTime duration{1, encoder.fps, true, true};
    bool dropped = false;
    const auto submitted =
        encoder.session->encode_frame(buffer, presentation, duration, force_keyframe, token, dropped);
    callback_lock.lock();
    if (submitted != 0 || dropped) {
        lumaris_vt_clear_pending_locked(state, token);
        return submitted != 0 ? submitted : vt_status::kFrameDropped;
    }
    if (!lumaris_vt_wait_for_callback_locked(encoder, callback_lock, token)) {
        lumaris_vt_clear_pending_locked(state, token);
        // The flag is not cleared again: later encodes and setters return kEncoderUnusable, and
        // destruction is what remains. An output that still arrives finds nothing pending and is
        // freed.
        encoder.failed = true;
        return vt_status::kEncoderUnusable;
    }
    const auto result = state.status;
    if (result == 0) {
        frame = state.slot;
        // The caller now owns the four buffers; emptying the slot keeps the clearing below from
        // freeing them.
        state.slot = LumarisVTEncodedFrameV2{kLumarisVTEncodedFrameSize};
    }
    lumaris_vt_clear_pending_locked(state, token);
    return result;
}

}  // namespace

extern "C" std::int32_t lumaris_vt_encoder_encode_pixel_buffer_v2(LumarisVTEncoder* encoder,
                                                                  const LumarisPixelBufferRef& buffer,
                                                                  std::uint64_t timestamp_us,
                                                                  std::int32_t force_keyframe,
                                                                  LumarisVTEncodedFrameV2* frame) {
    // The caller must set struct_size to 88 or more before the call. The record is then reset
    // without freeing, so buffers from an earlier frame must be released first or they leak.
    if (encoder == nullptr || !buffer || frame == nullptr || frame->struct_size < kLumarisVTEncodedFrameSize) {
        return vt_status::kInvalidArgument;
    }
    *frame = LumarisVTEncodedFrameV2{kLumarisVTEncodedFrameSize};
    std::lock_guard lock(encoder->lock);
    return lumaris_vt_encode_pixel_buffer_locked(*encoder, buffer, timestamp_us, force_keyframe != 0, *frame);
}
