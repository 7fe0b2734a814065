/*
 * Creates, retunes and destroys a hardware video encoder, and frees the frame records it hands
 * out. Creation checks its arguments, opens a session whose output handler shares the callback
 * state, then configures and prepares it; if one of these steps fails, the caller gets null and a
 * status. The frame-rate and bit-rate setters run under the encoder lock, store a new value once
 * the session has accepted it, and then recompute the data-rate limit, which depends on both.
 * Destruction invalidates the session first and empties the callback state afterwards.
 */
#include "vt_encoder.hpp"

#include <cstdlib>

#include "platform_access.hpp"

namespace lumaris::native::macos {
namespace {

using platform::CompressionProperty;
using platform::compression_status::kPropertyNotSupported;

// Largest rate that still fits a signed 32-bit number once multiplied by 1000: 2,147,483 gives
// 2,147,483,000, while 2,147,484 would pass 2,147,483,647. The bit-rate setter repeats this bound
// as a literal, so change both together.
constexpr std::int32_t kMaxBitrateKbps = 2'147'483;
constexpr std::int64_t kMinDataRateLimitBytes = 200'000;
constexpr std::int64_t kLargeFrameThreshold = 166'668;

bool accepted_pixel_format(std::uint32_t format) {
    return format == platform::kPixelFormatNV12FullRange || format == platform::kPixelFormatNV12VideoRange ||
           format == platform::kPixelFormatBGRA;
}

// Applies the settings in order and stops at the first status other than 0, so a failed call can
// leave the session partly configured; the create path then invalidates it. The encoder's codec,
// fps and bit rate must be set before the call.
std::int32_t lumaris_vt_configure(LumarisVTEncoder& encoder, std::int32_t keyframe_interval) {
    auto& session = *encoder.session;
    const std::pair<CompressionProperty, platform::PropertyValue> flags[] = {
        {CompressionProperty::RealTime, true},
        {CompressionProperty::AllowFrameReordering, false},
        {CompressionProperty::AllowOpenGOP, false},
        {CompressionProperty::ProfileLevel, encoder.codec == kLumarisVTCodecHEVC
                                                ? platform::ProfileLevel::HEVCMainAutoLevel
                                                : platform::ProfileLevel::H264MainAutoLevel},
        {CompressionProperty::ExpectedFrameRate, encoder.fps},
    };
    for (const auto& [property, value] : flags) {
        if (const auto status = session.set_property(property, value); status != 0) return status;
    }
    if (encoder.bitrate_kbps > kMaxBitrateKbps) return vt_status::kInvalidArgument;
    if (const auto status = session.set_property(CompressionProperty::AverageBitRate, encoder.bitrate_kbps * 1000);
        status != 0) {
        return status;
    }
    if (const auto status = session.set_property(CompressionProperty::MaxKeyFrameInterval, keyframe_interval);
        status != 0) {
        return status;
    }
    return lumaris_vt_apply_data_rate_limit(encoder);
}

void free_buffer(std::uint8_t*& buffer, std::uint64_t& length) {
    std::free(buffer);
    buffer = nullptr;
    length = 0;
}

}  // namespace

// One kbps is 125 bytes per second, so per_frame is the average size of a frame in bytes. At
// 20,000 kbps and 60 fps it is 41,666, under the threshold, and the limit is 200,000 bytes per
// 1/60 s; at 100,000 kbps it is 208,333 and the limit is twice that, 416,666.
std::int32_t lumaris_vt_apply_data_rate_limit(LumarisVTEncoder& encoder) {
    if (encoder.fps <= 0) return 0;
    const std::int64_t per_frame = std::int64_t{encoder.bitrate_kbps} * 125 / encoder.fps;
    const platform::DataRateLimit limit{per_frame < kLargeFrameThreshold ? kMinDataRateLimitBytes : 2 * per_frame,
                                        1.0 / encoder.fps};
    const auto status = encoder.session->set_property(CompressionProperty::DataRateLimits, limit);
    // A session that does not support the limit goes on without one; other failures are passed on.
    return status == kPropertyNotSupported ? 0 : status;
}

}  // namespace lumaris::native::macos

using namespace lumaris::native::macos;
using lumaris::platform::VideoCodecType;

static LumarisVTEncoder* lumaris_vt_encoder_create_internal(std::int32_t width, std::int32_t height, std::int32_t fps,
                                                            std::int32_t bitrate_kbps, std::int32_t keyframe_interval,
                                                            std::uint32_t pixel_format, std::int32_t codec,
                                                            std::int32_t* status) {
    std::int32_t ignored = 0;
    auto& result = status != nullptr ? *status : ignored;
    result = vt_status::kInvalidArgument;
    if (width <= 0 || height <= 0 || fps <= 0 || bitrate_kbps <= 0 || keyframe_interval <= 0 ||
        (codec != kLumarisVTCodecH264 && codec != kLumarisVTCodecHEVC) || !accepted_pixel_format(pixel_format)) {
        return nullptr;
    }
    auto encoder = std::make_unique<LumarisVTEncoder>();
    encoder->platform = current_platform();
    encoder->codec = codec;
    encoder->width = width;
    encoder->height = height;
    encoder->fps = fps;
    encoder->bitrate_kbps = bitrate_kbps;
    encoder->callback = std::make_shared<LumarisVTCallbackState>(codec);
    if (!encoder->platform->compression) {
        result = vt_status::kEncoderUnusable;
        return nullptr;
    }

    // Captures the shared state and not the encoder, so an output that arrives after destruction
    // still finds a live state and mutex.
    auto handler = [state = encoder->callback](std::uint64_t token, std::int32_t output_status, bool dropped,
                                               const lumaris::platform::EncodedSample* sample) {
        lumaris_vt_output_callback(state, token, output_status, dropped, sample);
    };
    auto created = encoder->platform->compression->create_session(
        width, height, codec == kLumarisVTCodecHEVC ? VideoCodecType::HEVC : VideoCodecType::H264,
        {.require_hardware_acceleration = true}, {.pixel_format = pixel_format}, std::move(handler), encoder->session);
    if (created == 0) created = lumaris_vt_configure(*encoder, keyframe_interval);
    if (created == 0) created = encoder->session->prepare_to_encode_frames();
    if (created != 0) {
        // The session may exist even though a later step failed, so it is invalidated before the
        // encoder that owns it is deleted.
        if (encoder->session) encoder->session->invalidate();
        result = created;
        return nullptr;
    }
    result = 0;
    return encoder.release();
}

extern "C" LumarisVTEncoder* lumaris_vt_encoder_create_for_pixel_format_and_codec(
    std::int32_t width, std::int32_t height, std::int32_t fps, std::int32_t bitrate_kbps,
    std::int32_t keyframe_interval, std::uint32_t pixel_format, std::int32_t codec, std::int32_t* status) {
    return lumaris_vt_encoder_create_internal(width, height, fps, bitrate_kbps, keyframe_interval, pixel_format, codec,
                                              status);
}

extern "C" LumarisVTEncoder* lumaris_vt_encoder_create_for_pixel_format(std::int32_t width, std::int32_t height,
                                                                        std::int32_t fps, std::int32_t bitrate_kbps,
                                                                        std::int32_t keyframe_interval,
                                                                        std::uint32_t pixel_format,
                                                                        std::int32_t* status) {
    return lumaris_vt_encoder_create_internal(width, height, fps, bitrate_kbps, keyframe_interval, pixel_format,
                                              kLumarisVTCodecH264, status);
}

// Waits for an encode in progress, which holds the same lock. The stored fps changes only after
// both properties are accepted, as it also sets the duration of later frames; if the limit then
// fails, the new fps stays and that status is returned.
extern "C" std::int32_t lumaris_vt_encoder_set_frame_rate(LumarisVTEncoder* encoder, std::int32_t fps,
                                                          std::int32_t keyframe_interval) {
    if (encoder == nullptr || fps < 1 || keyframe_interval < 1) return vt_status::kInvalidArgument;
    std::lock_guard lock(encoder->lock);
    if (encoder->failed || !encoder->session) return vt_status::kEncoderUnusable;
    auto& session = *encoder->session;
    if (const auto status = session.set_property(lumaris::platform::CompressionProperty::ExpectedFrameRate, fps);
        status != 0) {
        return status;
    }
    if (const auto status =
            session.set_property(lumaris::platform::CompressionProperty::MaxKeyFrameInterval, keyframe_interval);
        status != 0) {
        return status;
    }
    encoder->fps = fps;
    return lumaris_vt_apply_data_rate_limit(*encoder);
}

extern "C" std::int32_t lumaris_vt_encoder_set_bitrate(LumarisVTEncoder* encoder, std::int32_t bitrate_kbps) {
    if (encoder == nullptr || bitrate_kbps < 1 || bitrate_kbps > 2'147'483) return vt_status::kInvalidArgument;
    std::lock_guard lock(encoder->lock);
    if (encoder->failed || !encoder->session) return vt_status::kEncoderUnusable;
    if (const auto status =
            encoder->session->set_property(lumaris::platform::CompressionProperty::AverageBitRate, bitrate_kbps * 1000);
        status != 0) {
        return status;
    }
    // Stored before the limit is computed, which reads it from the encoder.
    encoder->bitrate_kbps = bitrate_kbps;
    return lumaris_vt_apply_data_rate_limit(*encoder);
}

// Clearing `pending` under the mutex makes a late output free its own copy instead of filling the
// slot, which nobody would empty again.
static void lumaris_vt_callback_state_destroy(LumarisVTCallbackState& state) {
    std::lock_guard lock(state.mutex);
    lumaris_vt_encoded_frame_v2_free(&state.slot);
    state.pending = false;
    state.pending_token = 0;
}

extern "C" void lumaris_vt_encoder_destroy(LumarisVTEncoder* encoder) {
    if (encoder == nullptr) return;
    std::unique_ptr<LumarisVTEncoder> owned(encoder);
    std::shared_ptr<LumarisVTCallbackState> callback;
    {
        // Taking the lock lets a running call finish. The inner scope releases it before `owned`
        // deletes the mutex. The callback mutex is not held while the session is invalidated, so
        // an output handler running at that moment can still take it.
        std::lock_guard lock(owned->lock);
        if (owned->session) owned->session->invalidate();
        owned->session.reset();
        callback = std::move(owned->callback);
    }
    if (callback) lumaris_vt_callback_state_destroy(*callback);
}

// Resets the record, with struct_size back at 88, so it can be freed twice or passed to the next
// encode. Null is accepted.
extern "C" void lumaris_vt_encoded_frame_v2_free(LumarisVTEncodedFrameV2* frame) {
    if (frame == nullptr) return;
    free_buffer(frame->data, frame->data_length);
    free_buffer(frame->vps, frame->vps_length);
    free_buffer(frame->sps, frame->sps_length);
    free_buffer(frame->pps, frame->pps_length);
    *frame = LumarisVTEncodedFrameV2{kLumarisVTEncodedFrameSize};
}
