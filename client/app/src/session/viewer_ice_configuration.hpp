#pragma once

#include "peer_connection_configuration.hpp"

namespace lumaris::app {

// Every viewer peer connection's ICE setup, a fresh copy each time: two public STUN servers, no
// relay, unified plan, max-bundle and a candidate pool of 1.
webrtc::PeerConnectionConfiguration loadViewerIceConfiguration();

}  // namespace lumaris::app
