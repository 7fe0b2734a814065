#pragma once

#include <string>

#include "stun_probe_policy.hpp"

namespace lumaris::webrtc {

struct EngineOptions {
    // The GStreamer sink that plays received audio tracks; empty leaves them unplayed. Their
    // sound reaches audio sinks either way.
    std::string audioOutput = "autoaudiosink";
    StunProbePolicy stunProbe;
};

}  // namespace lumaris::webrtc
