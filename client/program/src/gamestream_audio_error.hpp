/*
 * Builds the audio channel's error values, one function per failure, so that each code stays with
 * its sentence. Where a failure brings a description of its own, that text goes into the message
 * while the code stays fixed.
 */
#pragma once

#include <string>

namespace lumaris::program {

// A failure on the audio channel: the code and the sentence of its error reply.
struct GameStreamAudioError {
    std::string code;
    std::string message;

    // Compares the message too, so two errors with the same code but different descriptions are
    // unequal.
    friend bool operator==(const GameStreamAudioError&, const GameStreamAudioError&) = default;
};

namespace audio_errors {

inline GameStreamAudioError alreadyInitialized() {
    return {"already_initialized", "GameStream audio backend is already initialized"};
}
inline GameStreamAudioError unsupportedFormat() {
    // 960 samples at 48 kHz make packets of 20 ms.
    return {"unsupported_audio_format", "GameStream audio must be 48 kHz stereo Opus with 960-sample packets"};
}
inline GameStreamAudioError decoderUnavailable() {
    return {"opus_decoder_unavailable", "Core Audio could not create an Opus decoder"};
}
inline GameStreamAudioError engineUnavailable(const std::string& description) {
    return {"audio_output_unavailable", "AVAudioEngine could not start: " + description};
}
// Shares its code with engineUnavailable(); only the message tells the two apart.
inline GameStreamAudioError playerUnavailable(const std::string& description) {
    return {"audio_output_unavailable", description.empty() ? "AVAudioPlayerNode could not start" : description};
}
inline GameStreamAudioError notInitialized() {
    return {"not_initialized", "GameStream audio backend is not initialized"};
}
inline GameStreamAudioError invalidPacket() {
    return {"invalid_opus_packet", "Opus packet is empty or exceeds the bounded packet size"};
}
inline GameStreamAudioError disposed() {
    return {"audio_disposed", "Audio backend was disposed before decoding the packet"};
}
inline GameStreamAudioError bufferFailure() {
    return {"audio_buffer_failure", "Core Audio could not allocate an Opus output buffer"};
}
// The description replaces the standard sentence rather than extending it.
inline GameStreamAudioError decodeFailed(const std::string& description) {
    return {"opus_decode_failed", description.empty() ? "Core Audio rejected the Opus packet" : description};
}
// `fallback` is the failing operation's own sentence, for a failure without a description.
inline GameStreamAudioError outputFailed(const std::string& description, const char* fallback) {
    // `fallback` must not be null, as the message is built from it when the description is empty:
    // ("", "No output") gives "No output".
    return {"audio_output_failed", description.empty() ? fallback : description};
}

}  // namespace audio_errors
}  // namespace lumaris::program
