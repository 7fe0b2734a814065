#pragma once

#include "media_kind.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lumaris::webrtc {

struct RtpCodecCapability {
    std::string mimeType;  // "video/H264", "audio/opus"
    int clockRate;
    std::optional<int> channels;
};

// What this engine can receive: read from the GStreamer registry, a codec counts only when
// its RTP depayloader, its parser and a decoder are all installed.
class CodecCapabilities {
public:
    static std::vector<RtpCodecCapability> receiverCapabilities(MediaKind kind);
};

}  // namespace lumaris::webrtc
