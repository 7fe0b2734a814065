#pragma once

// What the session needs of a description's media sections: mids for trickled candidates,
// kinds for the receive codecs, and the msid that names a received track and its stream.
// Internal.

#include "gst_ref.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaris::webrtc {

struct SdpMediaSection {
    std::string media;  // "video", "audio", "application"
    std::string mid;
    std::string streamId;  // from "a=msid:<stream> <track>"; empty without one
    std::string trackId;
};

// Nothing when the text is not SDP webrtcbin could take (no version line or no media).
std::optional<gst::SdpMessageRef> parseSdp(std::string_view text);
std::vector<SdpMediaSection> mediaSections(const GstSDPMessage* message);

// The index of the section a candidate names: the one with its mid when it has one, else its m-line index.
std::optional<unsigned> sectionIndex(const std::vector<SdpMediaSection>& sections,
                                     const std::optional<std::string>& mid, const std::optional<int>& mlineIndex);

}  // namespace lumaris::webrtc
