#pragma once

#include <string>

#include "data_channel.hpp"
#include "peer_connection_configuration.hpp"

namespace lumaris::app {

// The host's one configuration for its main and companion connections: public STUN only.
webrtc::PeerConnectionConfiguration hostPeerConfiguration();

// The data channels the host opens, with what they carry.
enum class HostDataChannelKind {
    inputReliable,  // main: input and host messages both ways
    inputRealtime,  // main: pointer motion, where a late message is worth nothing
    file,           // main: the file service
    clipboard,      // data-only companion
    fileBulk,       // file-only companion
};

struct HostDataChannelSpec {
    std::string label;
    webrtc::DataChannelInit init;
};

HostDataChannelSpec hostDataChannelSpec(HostDataChannelKind kind);

}  // namespace lumaris::app
