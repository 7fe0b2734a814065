#pragma once

namespace lumaris::webrtc {

struct EngineOptions {
    // Play received audio tracks on the default output; their sound reaches audio sinks either way.
    bool playRemoteAudio = true;
};

}  // namespace lumaris::webrtc
