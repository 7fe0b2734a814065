#pragma once

#include <cstddef>
#include <string>

#include "stun_probe_policy.hpp"

namespace lumaris::webrtc {

struct EngineOptions {
    // The GStreamer sink that plays received audio tracks; empty leaves them unplayed. Their
    // sound reaches audio sinks either way.
    std::string audioOutput = "autoaudiosink";
    StunProbePolicy stunProbe;
    // How much one data channel may hold of what it received before its owner's thread reads it;
    // a peer that gets further ahead loses the channel. Above what an honest peer's bursts (a
    // download at full speed, a picture in chunks) keep waiting while the loop turns.
    std::size_t dataChannelReceiveLimit = 64 * 1024 * 1024;
    // The same for all data channels of one peer connection together, however many the peer opens:
    // one channel at its limit beside the others' bursts (a clipboard picture in chunks). A peer that
    // gets further ahead loses each channel it keeps sending on.
    std::size_t connectionReceiveLimit = 96 * 1024 * 1024;
};

}  // namespace lumaris::webrtc
