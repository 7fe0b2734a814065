/*
 * Answers the GameStream audio calls where there is no playback: initialize and submit log that
 * audio needs Windows and return -1, while destroy and the drop counter have nothing to release or
 * count.
 */
#include "lumaris_native.h"
#include "native_log.hpp"

namespace {

constexpr char kFfiGamestreamAudioTarget[] = "lumaris_native::ffi";
constexpr char kUnavailable[] = "GameStream audio playback is only available on Windows";
constexpr uint32_t kMaxOpusPacket = 16384;

}  // namespace

extern "C" int32_t lumaris_gamestream_audio_initialize(void) {
    lumaris::service::log::error(kFfiGamestreamAudioTarget, "Failed to initialize GameStream audio: {}", kUnavailable);
    return -1;
}

extern "C" int32_t lumaris_gamestream_audio_submit(const uint8_t* packet, uint32_t length) {
    // Malformed packets fail silently; a well-formed one is logged first. A length of exactly
    // 16384 still counts as well-formed.
    if (packet == nullptr || length == 0 || length > kMaxOpusPacket) return -1;
    lumaris::service::log::error(kFfiGamestreamAudioTarget, "Failed to submit GameStream Opus packet: {}",
                                 kUnavailable);
    return -1;
}

extern "C" void lumaris_gamestream_audio_destroy(void) {}

extern "C" uint64_t lumaris_gamestream_audio_dropped_packets(void) {
    return 0;
}
