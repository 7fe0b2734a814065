#pragma once

#include "session/viewer_ice_configuration.hpp"

namespace lumaris::app::testing {

// The viewer's own configuration, but no public STUN server is reachable from a test: the peers
// meet on loopback.
inline webrtc::PeerConnectionConfiguration loopbackViewerIceConfiguration() {
    webrtc::PeerConnectionConfiguration configuration = loadViewerIceConfiguration();
    configuration.iceServers.clear();
    configuration.localAddresses = {"127.0.0.1"};
    return configuration;
}

}  // namespace lumaris::app::testing
