#pragma once

#include "webrtc_error.hpp"

#include <expected>
#include <optional>
#include <string>

namespace lumaris::webrtc {

enum class SdpType { Offer, Answer, Pranswer };

struct SessionDescription {
    SdpType type;
    std::string sdp;
};

using DescriptionResult = std::expected<SessionDescription, Error>;

// A trickled ICE candidate: the candidate line ("candidate:..."), and the media section it
// belongs to, named by its mid, its index, or both.
struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<int> sdpMLineIndex;
};

}  // namespace lumaris::webrtc
