#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media_sample.hpp"
#include "platform_services.hpp"

// The video encoder of the GameStream capture bridge: one image in, one H.264 or HEVC access
// unit out, synchronously (each encode waits for the compression session's output, at most
// 500 ms). Not exported. Result codes: 0, the codes below, or a compression status passed through.
namespace lumaris::native::macos::vt_status {
inline constexpr std::int32_t kInvalidArgument = -20001;
inline constexpr std::int32_t kNoOutput = -20002;
inline constexpr std::int32_t kNoData = -20003;
inline constexpr std::int32_t kAllocationFailed = -20004;
inline constexpr std::int32_t kFrameDropped = -20005;
inline constexpr std::int32_t kNoFormat = -20006;
inline constexpr std::int32_t kNoParameterSets = -20007;
inline constexpr std::int32_t kEncoderUnusable = -20008;
// The allocation-failed code of the image layer, from a data-rate limit that cannot be built.
inline constexpr std::int32_t kDataRateLimitAllocation = -6662;
}  // namespace lumaris::native::macos::vt_status

extern "C" {

inline constexpr std::int32_t kLumarisVTCodecH264 = 1;
inline constexpr std::int32_t kLumarisVTCodecHEVC = 2;
inline constexpr std::uint32_t kLumarisVTEncodedFrameSize = 88;

// One access unit as the encoder produced it. Its four buffers are on the C heap and belong to
// whoever holds the record; lumaris_vt_encoded_frame_v2_free releases them.
typedef struct LumarisVTEncodedFrameV2 {
    std::uint32_t struct_size;  // at least 88
    std::int32_t codec;
    std::uint8_t* data;  // NAL units, each after its big-endian length of nal_length_size bytes
    std::uint64_t data_length;
    std::uint8_t* vps;  // HEVC only
    std::uint64_t vps_length;
    std::uint8_t* sps;
    std::uint64_t sps_length;
    std::uint8_t* pps;
    std::uint64_t pps_length;
    std::uint64_t nal_length_size;  // 1..4
    std::int32_t is_keyframe;
} LumarisVTEncodedFrameV2;

struct LumarisVTEncoder;

using LumarisPixelBufferRef = std::shared_ptr<const lumaris::platform::PixelBuffer>;

LumarisVTEncoder* lumaris_vt_encoder_create_for_pixel_format_and_codec(std::int32_t width, std::int32_t height,
                                                                       std::int32_t fps, std::int32_t bitrate_kbps,
                                                                       std::int32_t keyframe_interval,
                                                                       std::uint32_t pixel_format, std::int32_t codec,
                                                                       std::int32_t* status);
// An H.264 encoder.
LumarisVTEncoder* lumaris_vt_encoder_create_for_pixel_format(std::int32_t width, std::int32_t height, std::int32_t fps,
                                                             std::int32_t bitrate_kbps, std::int32_t keyframe_interval,
                                                             std::uint32_t pixel_format, std::int32_t* status);
// On 0 the record holds the access unit and its buffers are the caller's.
std::int32_t lumaris_vt_encoder_encode_pixel_buffer_v2(LumarisVTEncoder* encoder, const LumarisPixelBufferRef& buffer,
                                                       std::uint64_t timestamp_us, std::int32_t force_keyframe,
                                                       LumarisVTEncodedFrameV2* frame);
std::int32_t lumaris_vt_encoder_set_frame_rate(LumarisVTEncoder* encoder, std::int32_t fps,
                                               std::int32_t keyframe_interval);
std::int32_t lumaris_vt_encoder_set_bitrate(LumarisVTEncoder* encoder, std::int32_t bitrate_kbps);
void lumaris_vt_encoder_destroy(LumarisVTEncoder* encoder);
void lumaris_vt_encoded_frame_v2_free(LumarisVTEncodedFrameV2* frame);
}

// Shared between an encoder and its session's output handler, which may outlive the encoder.
struct LumarisVTCallbackState {
    explicit LumarisVTCallbackState(std::int32_t codec) : codec(codec) {}

    const std::int32_t codec;
    std::mutex mutex;
    std::condition_variable completion;
    bool pending = false;
    bool completed = false;
    std::uint64_t next_token = 0;
    std::uint64_t pending_token = 0;
    std::uint64_t timed_out_token = 0;
    std::int32_t status = lumaris::native::macos::vt_status::kNoOutput;
    LumarisVTEncodedFrameV2 slot{kLumarisVTEncodedFrameSize};
};

struct LumarisVTEncoder {
    std::shared_ptr<const lumaris::platform::PlatformServices> platform;
    std::unique_ptr<lumaris::platform::CompressionSession> session;
    std::int32_t codec = kLumarisVTCodecH264;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::int32_t bitrate_kbps = 0;
    std::mutex lock;  // held by every call for its whole length
    std::shared_ptr<LumarisVTCallbackState> callback;
    bool failed = false;  // an output did not arrive in time; the encoder is unusable for good
};

namespace lumaris::native::macos {

// The session's output handler.
void lumaris_vt_output_callback(const std::shared_ptr<LumarisVTCallbackState>& state, std::uint64_t token,
                                std::int32_t status, bool dropped, const platform::EncodedSample* sample);
// Under the callback lock: forgets the pending frame if it is still `token`'s.
void lumaris_vt_clear_pending_locked(LumarisVTCallbackState& state, std::uint64_t token);
// The data-rate limit of one frame interval at the average bit rate.
std::int32_t lumaris_vt_apply_data_rate_limit(LumarisVTEncoder& encoder);

}  // namespace lumaris::native::macos
