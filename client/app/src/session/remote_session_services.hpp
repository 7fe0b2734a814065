#pragma once

#include <functional>

#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "peer_connection_configuration.hpp"
#include "peer_connection_factory.hpp"
#include "session/remote_session_collaborators.hpp"
#include "session/viewer_ice_configuration.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

// What every viewer session of the application shares; everything must outlive the sessions.
struct RemoteSessionServices {
    Clock& clock;
    SignalingService& signaling;
    const SettingsNotifier& settings;
    webrtc::PeerConnectionFactory& peers;
    RemoteSessionConnectionManager& connectionManager;
    RemoteSessionDirectConnect& directConnect;
    // The configuration of each new peer connection.
    std::function<webrtc::PeerConnectionConfiguration()> iceConfiguration = loadViewerIceConfiguration;
};

}  // namespace lumaris::app
