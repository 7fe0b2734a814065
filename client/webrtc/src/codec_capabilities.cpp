/*
 * Lists what can be received for one media kind by filtering the installed receive codecs and
 * copying out their type, clock rate and channels.
 */
#include "codec_capabilities.hpp"

#include "receive_codecs.hpp"

namespace lumaris::webrtc {

std::vector<RtpCodecCapability> CodecCapabilities::receiverCapabilities(MediaKind kind) {
    std::vector<RtpCodecCapability> capabilities;
    for (const ReceiveCodec& codec : installedReceiveCodecs()) {
        if (codec.kind == kind) capabilities.push_back({codec.mimeType, codec.clockRate, codec.channels});
    }
    return capabilities;
}

}  // namespace lumaris::webrtc
