/*
 * Maps enumerations one value at a time between this component and webrtcbin: bundle policy and
 * SDP type go towards GStreamer, the three connection states come back from it. Each function is a
 * pure switch with no shared state, so it may be called from any thread and in any order. No
 * function reports failure; a value without a case gets a fixed fallback.
 */
#include "webrtcbin_enums.hpp"

namespace lumaris::webrtc {

GstWebRTCBundlePolicy bundlePolicy(BundlePolicy policy) {
    switch (policy) {
        case BundlePolicy::Balanced:
            return GST_WEBRTC_BUNDLE_POLICY_BALANCED;
        case BundlePolicy::MaxCompat:
            return GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
        case BundlePolicy::MaxBundle:
            return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
    }
    // Reached only by a value outside the three cases, such as a cast integer. With no default
    // above, a compiler that checks switches can point out an enumerator added later.
    return GST_WEBRTC_BUNDLE_POLICY_BALANCED;
}

PeerConnectionState connectionState(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnectionState::Closed;
        // Takes GStreamer's NEW as well as any value without a case here, so an unknown state
        // reads as New and not as a failure.
        default:
            return PeerConnectionState::New;
    }
}

IceConnectionState iceConnectionState(GstWebRTCICEConnectionState state) {
    switch (state) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceConnectionState::Checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceConnectionState::Connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceConnectionState::Completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceConnectionState::Failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceConnectionState::Disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceConnectionState::Closed;
        default:
            return IceConnectionState::New;
    }
}

IceGatheringState iceGatheringState(GstWebRTCICEGatheringState state) {
    switch (state) {
        case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
            return IceGatheringState::Gathering;
        case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
            return IceGatheringState::Complete;
        // NEW has no case of its own and lands here.
        default:
            return IceGatheringState::New;
    }
}

GstWebRTCSDPType gstSdpType(SdpType type) {
    switch (type) {
        case SdpType::Offer:
            return GST_WEBRTC_SDP_TYPE_OFFER;
        case SdpType::Answer:
            return GST_WEBRTC_SDP_TYPE_ANSWER;
        case SdpType::Pranswer:
            return GST_WEBRTC_SDP_TYPE_PRANSWER;
    }
    // A value outside the cases becomes an offer, so a new SdpType needs its own case above.
    return GST_WEBRTC_SDP_TYPE_OFFER;
}

}  // namespace lumaris::webrtc
