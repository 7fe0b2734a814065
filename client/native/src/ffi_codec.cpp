/*
 * Offers handle-style video encoding and decoding to C callers. The create functions check their
 * arguments, log why no codec can be had and answer -1, so the slots stay empty. Encode and decode
 * calls check their input and go through run_codec, which finds the empty slot and reports the
 * codec as not initialised. Encoder and decoder have a mutex each, so neither side waits for the
 * other.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "codec/codec_error.hpp"
#include "ffi_buffer.hpp"
#include "lumaris_native_codec.h"
#include "native_log.hpp"

namespace {

namespace log = lumaris::service::log;
using lumaris::native::CodecError;
using lumaris::native::VideoCodec;

constexpr char kFfiCodecTarget[] = "lumaris_native::ffi";
constexpr uint32_t kFfiCodecMaxDimension = 16384;
constexpr uint32_t kFfiCodecMaxFps = 1000;
constexpr uint32_t kMaxBitrateKbps = 1000000;
// 536870912 bytes; the decoder's limit below is 33554432.
constexpr uint32_t kMaxEncodeInput = 512u << 20;
constexpr uint32_t kMaxDecodeInput = 32u << 20;

std::mutex g_encoder_mutex;
std::unique_ptr<lumaris::native::VideoEncoder> g_encoder;
std::mutex g_decoder_mutex;
std::unique_ptr<lumaris::native::VideoDecoder> g_decoder;

bool valid_size(uint32_t width, uint32_t height) {
    return width >= 1 && width <= kFfiCodecMaxDimension && height >= 1 && height <= kFfiCodecMaxDimension;
}

// Matches whole values, not single bits: 0x100 selects H265, but 0x101 selects nothing.
std::optional<VideoCodec> codec_for_flag(uint32_t flag) {
    switch (flag) {
        case 0x1:
            return VideoCodec::H264;
        case 0x100:
            return VideoCodec::H265;
        case 0x200:
            return VideoCodec::AV1;
        default:
            return std::nullopt;
    }
}

uint64_t microseconds_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

// Runs one codec call on a slot and hands its bytes over as a C buffer.
template <typename Codec, typename Call>
uint8_t* run_codec(std::mutex& mutex, const std::unique_ptr<Codec>& slot, Call&& call, const char* failure,
                   int32_t* out_length) {
    // Held for the whole codec call, so a destroy from another thread waits until the codec is no
    // longer in use.
    std::lock_guard lock(mutex);
    // An empty slot becomes an ordinary error here, so it is logged and answered like a failure of
    // the codec itself.
    const auto output =
        slot ? call(*slot)
             : std::expected<std::vector<uint8_t>, CodecError>(std::unexpected(CodecError::not_initialized()));
    // The length is not written on this path: it keeps the -1 that the entry points store before
    // calling.
    if (!output) {
        log::error(kFfiCodecTarget, "{} {}", failure, output.error().message());
        return nullptr;
    }
    // Output without bytes is a success with null and length 0, which callers can tell from a
    // failure only by the length.
    return lumaris::native::copy_to_c_buffer(*output, out_length);
}

}  // namespace

extern "C" int32_t lumaris_create_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps) {
    // Arguments out of range are refused without a log line; only a valid request gets as far as
    // the error below.
    if (!valid_size(width, height) || fps == 0 || fps > kFfiCodecMaxFps || bitrate_kbps == 0 ||
        bitrate_kbps > kMaxBitrateKbps) {
        return -1;
    }
    log::error(kFfiCodecTarget, "Failed to create encoder: {}", CodecError::no_hardware_encoder().message());
    return -1;
}

extern "C" int32_t lumaris_create_decoder(uint32_t width, uint32_t height) {
    if (!valid_size(width, height)) return -1;
    log::error(kFfiCodecTarget, "Failed to create decoder: {}",
               CodecError::unsupported_codec(VideoCodec::H264).message());
    return -1;
}

extern "C" int32_t lumaris_create_decoder_for_codec(uint32_t width, uint32_t height, uint32_t codec) {
    const auto selected = codec_for_flag(codec);
    // An unknown flag must be refused before the log call, which dereferences the selection.
    if (!valid_size(width, height) || !selected) return -1;
    log::error(kFfiCodecTarget, "Failed to create {} decoder: {}", lumaris::native::codec_name(*selected),
               CodecError::unsupported_codec(*selected).message());
    return -1;
}

extern "C" uint8_t* lumaris_encode_frame(const uint8_t* data, uint32_t length, int32_t* out_length) {
    if (out_length == nullptr) return nullptr;
    *out_length = -1;
    if (data == nullptr || length == 0 || length > kMaxEncodeInput) return nullptr;
    // Taken before the encoder's lock, so time spent waiting for another call does not shift the
    // timestamp.
    const auto timestamp_us = microseconds_since_epoch();
    return run_codec(
        g_encoder_mutex, g_encoder,
        [&](lumaris::native::VideoEncoder& encoder) {
            return encoder.encode({data, length}, timestamp_us, false);
        },
        "Failed to encode frame:", out_length);
}

extern "C" uint8_t* lumaris_decode_frame(const uint8_t* data, uint32_t length, int32_t* out_length) {
    if (out_length == nullptr) return nullptr;
    *out_length = -1;
    if (data == nullptr || length == 0 || length > kMaxDecodeInput) return nullptr;
    return run_codec(
        g_decoder_mutex, g_decoder,
        [&](lumaris::native::VideoDecoder& decoder) {
            return decoder.decode({data, length});
        },
        "Failed to decode frame:", out_length);
}

// Does nothing on an empty slot, so repeated calls are harmless.
extern "C" void lumaris_destroy_encoder(void) {
    std::lock_guard lock(g_encoder_mutex);
    g_encoder.reset();
}

extern "C" void lumaris_destroy_decoder(void) {
    std::lock_guard lock(g_decoder_mutex);
    g_decoder.reset();
}

// Zero agrees with lumaris_create_encoder, which refuses every request.
extern "C" int32_t lumaris_get_available_encoders(void) {
    return 0;
}

extern "C" int32_t lumaris_get_available_decoders(void) {
    return 0;
}
