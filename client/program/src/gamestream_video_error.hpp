/*
 * Builds the error replies of the video channel, one function for each failure, so that a code and
 * its sentence are worded in one place. Most functions return fixed text; a few put a codec name,
 * a result number or a whole sentence into it. Codes are not unique to a failure: several
 * functions share "decoder_disposed" and differ only in their sentence.
 */
#pragma once

#include <cstdint>
#include <string>

namespace lumaris::program {

// A failure on the video channel: the code and the sentence of its error reply.
struct GameStreamVideoError {
    std::string code;
    std::string message;

    // Compares code and sentence, so two failures that share a code are still unequal.
    friend bool operator==(const GameStreamVideoError&, const GameStreamVideoError&) = default;
};

namespace video_errors {

inline GameStreamVideoError notInitialized() {
    return {"not_initialized", "GameStream video decoder is not initialized"};
}
inline GameStreamVideoError alreadyInitialized() {
    return {"already_initialized", "GameStream video decoder is already initialized"};
}
inline GameStreamVideoError invalidDimensions() {
    return {"invalid_dimensions", "Decoder dimensions or frame rate are invalid"};
}
inline GameStreamVideoError decoderUnavailable() {
    return {"decoder_unavailable", "No hardware VideoToolbox GameStream decoder is available"};
}
inline GameStreamVideoError textureRegistrationFailed() {
    return {"texture_registration_failed", "The UI toolkit rejected the GameStream pixel-buffer texture"};
}
inline GameStreamVideoError invalidFrame() {
    return {"invalid_frame", "Encoded GameStream frame metadata is invalid"};
}
// The name is inserted as given: "av1" yields "VideoToolbox does not support av1".
inline GameStreamVideoError unsupportedCodec(const std::string& codec) {
    return {"unsupported_codec", "VideoToolbox does not support " + codec};
}
// Same code as disposedBeforeCompletion, retiredBeforeCompletion and
// disposedDuringReceiverStartup; a caller that must tell them apart has to look at the sentence.
inline GameStreamVideoError noLongerAccepts() {
    return {"decoder_disposed", "The video decoder no longer accepts frames"};
}
inline GameStreamVideoError backpressure() {
    return {"decoder_backpressure", "VideoToolbox has too many outstanding access units"};
}
inline GameStreamVideoError disposedBeforeCompletion() {
    return {"decoder_disposed", "Decoder was disposed before completing the frame"};
}
inline GameStreamVideoError retiredBeforeCompletion() {
    return {"decoder_disposed", "Decoder retired before frame completion"};
}
// Given to units still waiting in a session when retireSession takes it away; they are answered
// with this error and are not decoded again by the new session.
inline GameStreamVideoError reconfigured() {
    return {"decoder_reconfigured", "A new keyframe replaced the decoder session"};
}
// The one code for failures whose wording is made where they occur; the sentence is passed on
// unchanged.
inline GameStreamVideoError decoderFailure(std::string sentence) {
    return {"decoder_failure", std::move(sentence)};
}

inline GameStreamVideoError nativeReceiverActive() {
    return {"native_receiver_active", "Encoded frames are already delivered by the native receiver"};
}
inline GameStreamVideoError nativeReceiverUnavailable() {
    return {"native_receiver_unavailable", "Native video receiver, token, or codec is unavailable"};
}
inline GameStreamVideoError invalidReceiverConfig() {
    return {"invalid_receiver_config", "Native video receiver configuration is invalid"};
}
inline GameStreamVideoError nativeReceiverAlreadyStarted() {
    return {"native_receiver_already_started", "Reinitialize the decoder before starting another receiver"};
}
inline GameStreamVideoError disposedDuringReceiverStartup() {
    return {"decoder_disposed", "The video decoder was disposed during receiver startup"};
}
inline GameStreamVideoError nativeReceiverStartFailed() {
    return {"native_receiver_start_failed", "Native video UDP receiver could not start"};
}
inline GameStreamVideoError invalidStunAddress() {
    return {"invalid_stun_address", "A numeric STUN host and port are required"};
}
inline GameStreamVideoError staleReceiver() {
    return {"stale_receiver", "The native video receiver is no longer active"};
}
// Keeps the receiver's number in the sentence only: a result of -3 ends it with "(-3)", while the
// code stays the same.
inline GameStreamVideoError nativeReceiverCommandFailed(std::int32_t result) {
    return {"native_receiver_command_failed", "Native receiver rejected the command (" + std::to_string(result) + ")"};
}

}  // namespace video_errors
}  // namespace lumaris::program
