#pragma once

#include <string>

namespace lumaris::webrtc {

struct EngineOptions {
    // The GStreamer sink that plays received audio tracks; empty leaves them unplayed. Their
    // sound reaches audio sinks either way.
    std::string audioOutput = "autoaudiosink";
};

}  // namespace lumaris::webrtc
