/*
 * Maps description types to their SDP names and back. Parsing compares with the names the forward
 * mapping gives, so the two can't disagree; the match is exact, including case.
 */
#include "session_description.hpp"

namespace lumaris::webrtc {

std::string_view sdpTypeName(SdpType type) {
    switch (type) {
        case SdpType::Offer:
            return "offer";
        case SdpType::Answer:
            return "answer";
        case SdpType::Pranswer:
            return "pranswer";
    }
    return "offer";
}

std::optional<SdpType> parseSdpType(std::string_view name) {
    for (const SdpType type : {SdpType::Offer, SdpType::Answer, SdpType::Pranswer}) {
        if (sdpTypeName(type) == name) return type;
    }
    return std::nullopt;
}

}  // namespace lumaris::webrtc
