/*
 * Words a codec error for the log, adding the reason or the codec's name where the kind has one.
 */
#include "codec_error.hpp"

namespace lumaris::native {

std::string CodecError::message() const {
    switch (kind) {
        case Kind::NotInitialized:
            return "Codec not initialized";
        case Kind::InitializationFailed:
            return "Failed to initialize codec: " + reason;
        case Kind::EncodingFailed:
            return "Encoding failed: " + reason;
        case Kind::DecodingFailed:
            return "Decoding failed: " + reason;
        case Kind::UnsupportedCodec:
            // The name is a string_view, which needs the explicit std::string before it can be
            // joined with +.
            return "Unsupported codec: " + std::string(codec_name(codec));
        case Kind::NoHardwareEncoder:
            return "Hardware encoder not available";
    }
    // Only a value outside the enumeration gets here.
    return {};
}

}  // namespace lumaris::native
