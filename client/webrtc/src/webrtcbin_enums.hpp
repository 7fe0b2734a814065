/*
 * Declares stateless conversions whose direction follows the parameter: component types go in for
 * configuration and descriptions, GStreamer types for states, and every call returns a value,
 * never an error.
 */
#pragma once

// Translations between webrtcbin's enumerations and this component's. Internal.

#include "peer_connection_configuration.hpp"
#include "peer_connection_states.hpp"
#include "session_description.hpp"

#include <gst/webrtc/webrtc.h>

namespace lumaris::webrtc {

GstWebRTCBundlePolicy bundlePolicy(BundlePolicy policy);
PeerConnectionState connectionState(GstWebRTCPeerConnectionState state);
IceConnectionState iceConnectionState(GstWebRTCICEConnectionState state);
IceGatheringState iceGatheringState(GstWebRTCICEGatheringState state);
GstWebRTCSDPType gstSdpType(SdpType type);

}  // namespace lumaris::webrtc
