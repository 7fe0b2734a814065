/*
 * Gives each error code a fixed text and joins it with the detail of a particular error to form
 * the full message.
 */
#include "webrtc_error.hpp"

namespace lumaris::webrtc {

// The views point at string literals, so they stay valid for the whole run and callers need not
// copy them.
std::string_view errorText(ErrorCode code) {
    switch (code) {
        case ErrorCode::InvalidConfiguration:
            return "Invalid peer connection configuration";
        case ErrorCode::InvalidSessionDescription:
            return "Invalid session description";
        case ErrorCode::InvalidIceCandidate:
            return "Invalid ICE candidate";
        case ErrorCode::InvalidDataChannelOptions:
            return "Invalid data channel options";
        case ErrorCode::InvalidTrack:
            return "Invalid media track";
        case ErrorCode::InvalidParameters:
            return "Invalid sender parameters";
        case ErrorCode::MissingElement:
            return "A required GStreamer element is not installed";
        case ErrorCode::NegotiationFailed:
            return "Session negotiation failed";
        case ErrorCode::ChannelNotOpen:
            return "Data channel is not open";
        case ErrorCode::SendFailed:
            return "Data channel send failed";
        case ErrorCode::StatsUnavailable:
            return "Statistics are unavailable";
        case ErrorCode::Closed:
            return "Peer connection is closed";
    }
    // Reached only by a value without a case, such as a newly added code; with no default label,
    // compilers can warn about the gap.
    return "Unknown WebRTC error";
}

std::string Error::message() const {
    std::string text{errorText(code)};
    // A bad bitrate reads "Invalid sender parameters: maxBitrate must be between 1000 and
    // 1000000000"; an empty detail leaves no trailing colon.
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

}  // namespace lumaris::webrtc
