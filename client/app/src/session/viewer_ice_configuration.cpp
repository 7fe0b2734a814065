/*
 * Builds the connection settings afresh on each call, so a caller can change its copy without
 * affecting another connection.
 */
#include "session/viewer_ice_configuration.hpp"

namespace lumaris::app {

webrtc::PeerConnectionConfiguration loadViewerIceConfiguration() {
    webrtc::PeerConnectionConfiguration configuration;
    configuration.iceServers = {{.urls = {"stun:stun.l.google.com:19302"}},
                                {.urls = {"stun:stun1.l.google.com:19302"}}};
    configuration.sdpSemantics = "unified-plan";
    // Media and data share one transport, so ICE has a single one to connect.
    configuration.bundlePolicy = webrtc::BundlePolicy::MaxBundle;
    configuration.iceCandidatePoolSize = 1;
    return configuration;
}

}  // namespace lumaris::app
