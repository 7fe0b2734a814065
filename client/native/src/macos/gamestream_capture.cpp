/*
 * Exposes the capture bridge as C functions on an opaque handle, plus a few queries that need no
 * handle. Creation normalises the caller's configuration, builds a bridge and keeps its shared_ptr
 * in a heap cell; the functions that take a handle unwrap that cell, forward to the bridge and
 * return its answer. The display, codec, audio and permission queries ask the current platform
 * afresh on each call. The caller owns the handle until lumaris_gs_capture_destroy returns 0.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "display_mirroring.hpp"
#include "gamestream_backend_macos/lumaris_gs_capture.h"
#include "gamestream_capture_bridge.hpp"
#include "platform_access.hpp"

// The handle: a heap cell holding one strong reference to a bridge.
struct LumarisGsCapture {
    std::shared_ptr<lumaris::native::macos::LumarisGameStreamCaptureBridge> bridge;
};

namespace lumaris::native::macos {
namespace {

// The codec is the last four bytes of the 36-byte record, so a caller that does not know the field
// passes 32.
constexpr std::uint32_t kConfigSizeWithoutCodec = 32;
constexpr std::uint32_t kConfigSize = sizeof(LumarisGameStreamCaptureConfig);
static_assert(kConfigSize == 36);
// These records cross the C boundary, so a field that changes their size has to stop the build
// instead of shifting what the other side reads.
static_assert(sizeof(LumarisGsCapturedVideoFrame) == 80);
static_assert(sizeof(LumarisGsCapturedAudioFrame) == 56);
static_assert(sizeof(LumarisVTEncodedFrameV2) == kLumarisVTEncodedFrameSize);

constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;
constexpr std::uint32_t kMaxFps = 240;
constexpr std::uint32_t kMaxBitrateKbps = 200'000;
// The largest value that fits a signed 32-bit integer: the bridge casts the interval to int32_t
// for the encoder without checking it again.
constexpr std::uint32_t kMaxKeyframeInterval = 2'147'483'647;
constexpr double kRotationTolerance = 0.5;

// Zero is even, so the lower bound is what refuses it: with a maximum of 7680, the values 2 and
// 7680 pass while 0, 1919 and 7682 do not.
bool even_within(std::uint32_t value, std::uint32_t maximum) {
    return value >= 1 && value <= maximum && value % 2 == 0;
}

// The bridge's own copy of a caller's configuration: the first min(struct_size, 36) bytes, a
// codec of H.264 when the record is too short to carry one.
std::optional<LumarisGameStreamCaptureConfig> normalised_config(const LumarisGameStreamCaptureConfig* config) {
    if (config == nullptr || config->struct_size < kConfigSizeWithoutCodec) return std::nullopt;
    LumarisGameStreamCaptureConfig copy{};
    // A longer record is cut at 36 bytes and its extra fields are ignored. A record of 34 bytes
    // copies half a codec, which the next line overwrites.
    std::memcpy(&copy, config, std::min(config->struct_size, kConfigSize));
    if (config->struct_size < kConfigSize) copy.codec = LUMARIS_GS_CODEC_H264;
    copy.struct_size = kConfigSize;
    if (copy.codec != LUMARIS_GS_CODEC_H264 && copy.codec != LUMARIS_GS_CODEC_HEVC) return std::nullopt;
    // Later code leans on these limits: the stream's frame interval divides by fps, and the
    // encoder takes signed 32-bit values. A display_id of 0 passes, as it asks for an automatic
    // choice.
    if (!even_within(copy.width, kMaxWidth) || !even_within(copy.height, kMaxHeight) || copy.fps < 1 ||
        copy.fps > kMaxFps || copy.bitrate_kbps < 1 || copy.bitrate_kbps > kMaxBitrateKbps ||
        copy.keyframe_interval < 1 || copy.keyframe_interval > kMaxKeyframeInterval) {
        return std::nullopt;
    }
    return copy;
}

// The pointer is borrowed and takes no reference, so the handle has to stay alive until the call
// on the bridge has returned.
LumarisGameStreamCaptureBridge* bridge_of(LumarisGsCapture* capture) {
    return capture != nullptr ? capture->bridge.get() : nullptr;
}

// True near 90 or 270 degrees, where width and height trade places. fmod keeps the sign of its
// input, so -90 becomes 270 by adding 360; 450 comes out as 90, and 90.4 is still within the
// tolerance.
bool quarter_turned(double rotation) {
    double turned = std::fmod(rotation, 360.0);
    if (turned < 0) turned += 360.0;
    return std::abs(turned - 90.0) <= kRotationTolerance || std::abs(turned - 270.0) <= kRotationTolerance;
}

// The platform's hardware encoder of a GameStream codec, when it lists one.
std::optional<lumaris::platform::EncoderListEntry> hardware_encoder(int32_t codec) {
    if (codec != LUMARIS_GS_CODEC_H264 && codec != LUMARIS_GS_CODEC_HEVC) return std::nullopt;
    const auto platform = current_platform();
    if (!platform->compression) return std::nullopt;
    std::vector<lumaris::platform::EncoderListEntry> encoders;
    if (platform->compression->copy_encoder_list(encoders) != 0) return std::nullopt;
    const auto wanted = codec == LUMARIS_GS_CODEC_HEVC ? lumaris::platform::VideoCodecType::HEVC
                                                       : lumaris::platform::VideoCodecType::H264;
    for (auto& encoder : encoders) {
        // The first match wins. Its entry can be moved out because the vector is local.
        if (encoder.codec == wanted && encoder.hardware_accelerated) return std::move(encoder);
    }
    return std::nullopt;
}

}  // namespace
}  // namespace lumaris::native::macos

using namespace lumaris::native::macos;

extern "C" int32_t lumaris_gs_capture_is_authorized(void) {
    return current_platform()->permissions->screen_capture_preflight() ? 1 : 0;
}

// A display_id of 0 selects the main display. The outputs are written on success alone, so after
// an error the caller's values are unchanged.
extern "C" int32_t lumaris_gs_capture_current_display_dimensions(uint32_t display_id, uint32_t* width,
                                                                 uint32_t* height) {
    if (width == nullptr || height == nullptr) return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    const auto platform = current_platform();
    auto& displays = *platform->displays;
    const auto display = follow_mirroring(displays, display_id != 0 ? display_id : displays.main_display());
    if (!displays.is_online(display)) return LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE;
    auto size = displays.pixel_size(display);
    if (size.width == 0 || size.height == 0) return LUMARIS_GS_CAPTURE_DISPLAY_UNAVAILABLE;
    // The pixel size does not reflect rotation here: 3840x2160 turned by 90 degrees is reported as
    // 2160x3840.
    if (quarter_turned(displays.rotation(display))) std::swap(size.width, size.height);
    *width = size.width;
    *height = size.height;
    return 0;
}

extern "C" int32_t lumaris_gs_capture_codec_is_hardware_supported(int32_t codec) {
    return hardware_encoder(codec) ? 1 : 0;
}

extern "C" int32_t lumaris_gs_capture_codec_encoder_name(int32_t codec, char* name, size_t size) {
    if (name == nullptr || size == 0) return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    const auto encoder = hardware_encoder(codec);
    if (!encoder) return LUMARIS_GS_CAPTURE_UNSUPPORTED;
    // One byte is kept for the terminator: with size 8, a 12-byte name gives 7 bytes and a NUL,
    // and with size 1 the result is an empty string. The call returns 0 for a shortened name too.
    const std::size_t length = std::min(encoder->name.size(), size - 1);
    std::memcpy(name, encoder->name.data(), length);
    name[length] = '\0';
    return 0;
}

extern "C" int32_t lumaris_gs_capture_system_audio_is_available(void) {
    const auto platform = current_platform();
    // Without a system audio source the streams deliver silence, which they always can.
    return !platform->system_audio || !platform->system_audio->unavailable_reason() ? 1 : 0;
}

// The frame and audio callbacks are required, while state_callback and error may be null. On
// failure the result is null and the reason goes to error.
extern "C" LumarisGsCapture* lumaris_gs_capture_create(const LumarisGameStreamCaptureConfig* config,
                                                       LumarisGsFrameCallback frame_callback,
                                                       LumarisGsAudioCallback audio_callback,
                                                       LumarisGsStateCallback state_callback, void* context,
                                                       int32_t* error) {
    int32_t ignored = 0;
    auto& result = error != nullptr ? *error : ignored;
    // Set before the checks so that a refused argument can simply return; later outcomes overwrite
    // it.
    result = LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    const auto normalised = normalised_config(config);
    if (!normalised || frame_callback == nullptr || audio_callback == nullptr) return nullptr;
    auto platform = current_platform();
    // The bridge's constructor makes its queues through dispatch without checking it, so a
    // platform that lacks it has to be turned away before.
    if (!platform->screen_capture || !platform->dispatch || !platform->timers) {
        result = LUMARIS_GS_CAPTURE_STREAM_ERROR;
        return nullptr;
    }
    // Running out of memory becomes an error code instead of an exception crossing into C.
    try {
        auto bridge = LumarisGameStreamCaptureBridge::create(
            *normalised, CaptureCallbacks{frame_callback, audio_callback, state_callback, context},
            std::move(platform));
        auto* capture = new LumarisGsCapture{std::move(bridge)};
        result = 0;
        return capture;
    } catch (const std::bad_alloc&) {
        result = LUMARIS_GS_CAPTURE_ALLOCATION_FAILED;
        return nullptr;
    }
}

// A result of 0 means the start was accepted, not that capture is running: the work is queued, and
// a later failure shows up in the state.
extern "C" int32_t lumaris_gs_capture_start(LumarisGsCapture* capture) {
    auto* bridge = bridge_of(capture);
    return bridge != nullptr ? bridge->start() : LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
}

extern "C" int32_t lumaris_gs_capture_stop(LumarisGsCapture* capture) {
    auto* bridge = bridge_of(capture);
    return bridge != nullptr ? bridge->stop() : LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
}

extern "C" int32_t lumaris_gs_capture_mark_transition_timeout(LumarisGsCapture* capture, int32_t kind) {
    auto* bridge = bridge_of(capture);
    return bridge != nullptr ? bridge->mark_transition_timeout(kind) : LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
}

extern "C" int32_t lumaris_gs_capture_request_idr(LumarisGsCapture* capture, uint64_t recovery_epoch) {
    auto* bridge = bridge_of(capture);
    return bridge != nullptr ? bridge->request_idr_for_recovery_epoch(recovery_epoch)
                             : LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
}

extern "C" int32_t lumaris_gs_capture_request_refresh(LumarisGsCapture* capture) {
    auto* bridge = bridge_of(capture);
    return bridge != nullptr ? bridge->request_transport_refresh() : LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
}

extern "C" int32_t lumaris_gs_capture_reconfigure(LumarisGsCapture* capture,
                                                  const LumarisGameStreamCaptureConfig* config) {
    auto* bridge = bridge_of(capture);
    if (bridge == nullptr) return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    const auto normalised = normalised_config(config);
    if (!normalised) return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    return bridge->reconfigure(*normalised);
}

// This returns a state and not an error code, so a null handle reads as failed.
extern "C" int32_t lumaris_gs_capture_get_state(LumarisGsCapture* capture) {
    auto* bridge = bridge_of(capture);
    return bridge != nullptr ? bridge->capture_state() : LUMARIS_GS_CAPTURE_FAILED;
}

extern "C" int32_t lumaris_gs_capture_destroy(LumarisGsCapture* capture) {
    auto* bridge = bridge_of(capture);
    if (bridge == nullptr) return LUMARIS_GS_CAPTURE_INVALID_ARGUMENT;
    // A refusal leaves the handle valid and still owned by the caller, who can call again.
    if (const auto prepared = bridge->prepare_for_destroy(); prepared != 0) return prepared;
    // Drops the handle's reference. Queued work may hold its own, so the bridge can outlive the
    // handle for a while.
    delete capture;
    return 0;
}
