#pragma once

#include <string>

namespace lumaris::program {

// A failure on the video channel: the code and the sentence of its error reply.
struct GameStreamVideoError {
    std::string code;
    std::string message;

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
inline GameStreamVideoError unsupportedCodec(const std::string& codec) {
    return {"unsupported_codec", "VideoToolbox does not support " + codec};
}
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
inline GameStreamVideoError reconfigured() {
    return {"decoder_reconfigured", "A new keyframe replaced the decoder session"};
}
inline GameStreamVideoError decoderFailure(std::string sentence) {
    return {"decoder_failure", std::move(sentence)};
}

}  // namespace video_errors
}  // namespace lumaris::program
