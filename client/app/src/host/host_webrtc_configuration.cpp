#include "host/host_webrtc_configuration.hpp"

namespace lumaris::app {

webrtc::PeerConnectionConfiguration hostPeerConfiguration() {
    webrtc::PeerConnectionConfiguration configuration;
    configuration.iceServers = {{.urls = {"stun:stun.l.google.com:19302"}},
                                {.urls = {"stun:stun1.l.google.com:19302"}},
                                {.urls = {"stun:stun2.l.google.com:19302"}}};
    configuration.sdpSemantics = "unified-plan";
    // This engine does not bundle under the balanced policy, and a viewer's bundled answer to such
    // an offer leaves a second transport that never connects: everything goes on one transport.
    configuration.bundlePolicy = webrtc::BundlePolicy::MaxBundle;
    return configuration;
}

HostDataChannelSpec hostDataChannelSpec(HostDataChannelKind kind) {
    const webrtc::DataChannelInit reliable{.ordered = true, .protocol = "sctp", .id = 0};
    switch (kind) {
        case HostDataChannelKind::inputReliable:
            return {"input-reliable", reliable};
        case HostDataChannelKind::inputRealtime:
            return {"input-realtime",
                    webrtc::DataChannelInit{.ordered = false, .maxRetransmits = 0, .protocol = "sctp", .id = 0}};
        case HostDataChannelKind::file:
            return {"file", reliable};
        case HostDataChannelKind::clipboard:
            return {"clipboard", reliable};
        case HostDataChannelKind::fileBulk:
            break;
    }
    return {"file-bulk", reliable};
}

}  // namespace lumaris::app
