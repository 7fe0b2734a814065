#pragma once

#include <functional>
#include <memory>

#include "core/clipboard_io.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "core/system_clipboard_io.hpp"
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
    // The local clipboard that sessions synchronise with their host's.
    std::function<std::unique_ptr<ClipboardIo>()> clipboard = [] { return std::make_unique<SystemClipboardIo>(); };
};

}  // namespace lumaris::app
